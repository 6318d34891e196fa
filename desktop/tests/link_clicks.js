/* Clicks on links, as the page would see them, with the bridge's postMessage watched: which clicks
   the link script hands to the opener (and cancels). Runs as the body of an async function; a
   later listener cancels every click so that nothing navigates. */
const sent = [];
const ipc = window.webkit.messageHandlers.ipc;
Object.defineProperty(ipc, 'postMessage', {
  configurable: true,
  value: (m) => {
    sent.push(JSON.parse(m));
    return Promise.resolve('{"ok":true,"value":null}');
  },
});
const seen = [];
const stop = (e) => {
  seen.push(e.defaultPrevented);
  e.preventDefault();
};
window.addEventListener('click', stop);
const cases = [
  ['https://example.invalid/x', '_blank', {}],
  ['https://example.invalid/y', '', {ctrlKey: true}],
  ['mailto:a@example.invalid', '', {shiftKey: true}],
  ['https://example.invalid/z', '_blank', {altKey: true}],
  ['https://example.invalid/w', '_blank', {metaKey: true}],
  ['https://example.invalid/v', '', {}],
  ['app://localhost/other', '_blank', {}],
  ['ftp://example.invalid/', '_blank', {}],
  ['https://example.invalid/u', '_blank', {button: 1}],
];
for (const [href, target, keys] of cases) {
  const a = document.createElement('a');
  a.href = href;
  a.target = target;
  a.textContent = 'link';
  document.body.append(a);
  a.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true, button: 0}, keys)));
  a.remove();
}
window.removeEventListener('click', stop);
delete ipc.postMessage;
return {sent, seen};
