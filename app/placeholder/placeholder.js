// Stand-in for the front end until ui/ is built: one command, one event listener.
const call = async (message) => {
  const answer = JSON.parse(await window.webkit.messageHandlers.kavro.postMessage(JSON.stringify(message)));
  if (!answer.ok) throw new Error(answer.error);
  return answer.value;
};
window.__kavro__ = window.__kavro__ || {};
window.__kavro__.deliver = (event, payloadText) => {
  document.getElementById("event").textContent = `${event} ${payloadText}`;
};
call({ kind: "op", service: "event", op: "listen", args: { event: "file-organized" } }).catch(console.error);
call({ kind: "invoke", cmd: "get_version_cmd", args: {} })
  .then((value) => { document.getElementById("version").textContent = JSON.stringify(value); })
  .catch((error) => { document.getElementById("version").textContent = String(error); });
