import { invoke } from './ipc.js';

const status = document.getElementById('status');
invoke('app_ready')
  .then(() => {
    status.textContent = navigator.language.startsWith('da') ? 'Klar' : 'Ready';
  })
  .catch((err) => {
    status.textContent = String(err?.message ?? err);
  });
