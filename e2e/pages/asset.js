import { invoke } from '/e2e/ipc.js';

// The test drives this page through window.kx.
window.kx = {
  allow: (path, recursive) => invoke('test_allow_asset', { path, recursive }),
  async get(path, range) {
    const url = 'asset://localhost/' + encodeURIComponent(path);
    try {
      const response = await fetch(url, range ? { headers: { Range: range } } : {});
      const body = new Uint8Array(await response.arrayBuffer());
      return {
        status: response.status,
        contentRange: response.headers.get('content-range'),
        contentType: response.headers.get('content-type'),
        length: body.length,
        first: body[0] ?? null,
        text: response.headers.get('content-type')?.startsWith('multipart/')
          ? new TextDecoder().decode(body)
          : null,
      };
    } catch (err) {
      return { error: String(err) };
    }
  },
};
window.results = { done: true };
