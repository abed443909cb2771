// Shows that the shell's command channel works: asks the backend for the operating system.
const out = document.getElementById('platform');
const ipc = window.__TOLM_IPC__;
if (!ipc) {
  out.textContent = 'no shell';
} else {
  ipc.invoke('os_platform', {}).then(
    (platform) => { out.textContent = String(platform); },
    (error) => { out.textContent = 'error: ' + JSON.stringify(error); });
}
