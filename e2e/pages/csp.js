// Runs after the page's inline script had its chance; tries the other ways in.
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => {
  violations.push(e.effectiveDirective || e.violatedDirective);
});

const injected = document.createElement('script');
injected.textContent = 'window.injectedRan = true;';
document.head.append(injected);

let evalBlocked = false;
try {
  new Function('return 1')();
} catch (err) {
  evalBlocked = err instanceof EvalError || String(err).includes('EvalError');
}

document.getElementById('inline').click();

// Let the violation reports of the injected script arrive before reporting.
await new Promise((resolve) => {
  const check = () => (violations.length > 0 ? resolve() : requestAnimationFrame(check));
  check();
});

window.results = {
  moduleRan: true,
  inlineRan: window.inlineRan === true,
  injectedRan: window.injectedRan === true,
  attributeRan: window.attributeRan === true,
  evalBlocked,
  violations,
  done: true,
};
