// Starts the update install from the settings page and shows its progress.
(function () {
  "use strict";
  var button = document.getElementById("update-install");
  var progress = document.getElementById("update-progress");
  if (!button || !progress) return;
  var labels = {
    download: "Lade herunter",
    verify: "Prüfe die Datei",
    backup: "Sichere die Daten",
    start: "Starte das Setup, Norvelka beendet sich",
    error: "Fehler"
  };
  function show(job) {
    progress.hidden = false;
    var text = labels[job.state] || job.state;
    if (job.state === "download" && job.total) {
      text += " (" + Math.floor((100 * job.done) / job.total) + " %)";
    }
    if (job.state === "error" && job.error) text = job.error;
    progress.textContent = text;
    button.disabled = job.state !== "error" && job.state !== "idle";
  }
  function poll() {
    fetch(button.dataset.poll, { credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (job) {
        show(job);
        if (job.state !== "error" && job.state !== "idle") setTimeout(poll, 1000);
      })
      .catch(function () { setTimeout(poll, 2000); });
  }
  button.addEventListener("click", function () {
    button.disabled = true;
    fetch(button.dataset.url, { method: "POST", credentials: "same-origin" })
      .then(function (r) { return r.json(); })
      .then(function (answer) {
        if (!answer.ok) {
          progress.hidden = false;
          progress.textContent = answer.error;
          button.disabled = false;
          return;
        }
        show(answer.job);
        setTimeout(poll, 1000);
      })
      .catch(function () { button.disabled = false; });
  });
})();
