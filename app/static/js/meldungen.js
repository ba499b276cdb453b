// Notifications in every page: the bell shows how many are unread, new ones
// appear briefly in the corner, and the panel lists the latest entries.
(function () {
  "use strict";

  var POLL_MS = 20000;
  var bell = document.getElementById("notify-bell");
  var badge = document.getElementById("notify-count");
  var panel = document.getElementById("notify-panel");
  var list = document.getElementById("notify-list");
  var toasts = document.getElementById("toasts");
  if (!bell || !badge || !panel || !list) return;

  var latestId = null;

  function getJson(url, options) {
    return fetch(url, Object.assign({ credentials: "same-origin", headers: { "Accept": "application/json" } }, options || {}))
      .then(function (r) { return r.ok ? r.json() : null; })
      .catch(function () { return null; });
  }

  function localLink(link) {
    return typeof link === "string" && link.charAt(0) === "/" && link.charAt(1) !== "/" && link.charAt(1) !== "\\";
  }

  function setUnread(n) {
    badge.textContent = n > 99 ? "99+" : String(n);
    badge.hidden = !(n > 0);
  }

  function entryNode(n, withTime) {
    var li = document.createElement("li");
    var category = ["success", "error"].indexOf(n.category) >= 0 ? n.category : "info";
    li.className = "notice notice-" + category + (n.read ? "" : " notice-unread");
    var dot = document.createElement("span");
    dot.className = "notice-dot";
    var body = document.createElement("div");
    body.className = "notice-body";
    var msg = document.createElement("div");
    msg.className = "notice-message";
    if (localLink(n.link)) {
      var a = document.createElement("a");
      a.href = n.link;
      a.textContent = n.message;
      msg.appendChild(a);
    } else {
      msg.textContent = n.message;
    }
    body.appendChild(msg);
    if (withTime && n.created_label) {
      var time = document.createElement("div");
      time.className = "notice-time";
      time.textContent = n.created_label;
      body.appendChild(time);
    }
    li.appendChild(dot);
    li.appendChild(body);
    return li;
  }

  function toast(n) {
    if (!toasts) return;
    var category = ["success", "error"].indexOf(n.category) >= 0 ? n.category : "info";
    var div = document.createElement("div");
    div.className = "toast toast-" + category;
    div.setAttribute("role", "status");
    if (localLink(n.link)) {
      var a = document.createElement("a");
      a.href = n.link;
      a.textContent = n.message;
      div.appendChild(a);
    } else {
      div.textContent = n.message;
    }
    toasts.appendChild(div);
    setTimeout(function () { div.remove(); }, 8000);
  }

  function poll() {
    var url = "/api/notifications" + (latestId === null ? "" : "?since=" + encodeURIComponent(latestId));
    getJson(url).then(function (data) {
      if (!data) return;
      if (latestId !== null && Array.isArray(data.notifications)) data.notifications.forEach(toast);
      latestId = data.latest_id;
      setUnread(data.unread);
    });
  }

  function openPanel() {
    panel.hidden = false;
    bell.setAttribute("aria-expanded", "true");
    getJson("/api/notifications/recent").then(function (data) {
      list.textContent = "";
      var items = data && Array.isArray(data.notifications) ? data.notifications : [];
      if (!items.length) {
        var empty = document.createElement("li");
        empty.className = "notice muted";
        empty.textContent = "Keine Meldungen.";
        list.appendChild(empty);
      }
      items.forEach(function (n) { list.appendChild(entryNode(n, true)); });
      if (items.some(function (n) { return !n.read; })) {
        getJson("/api/notifications/read", { method: "POST" }).then(function (r) { if (r && r.ok) setUnread(0); });
      }
    });
  }

  function closePanel() {
    panel.hidden = true;
    bell.setAttribute("aria-expanded", "false");
  }

  bell.addEventListener("click", function (e) {
    e.stopPropagation();
    if (panel.hidden) openPanel(); else closePanel();
  });
  document.addEventListener("click", function (e) {
    if (!panel.hidden && !panel.contains(e.target)) closePanel();
  });
  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape" && !panel.hidden) closePanel();
  });

  poll();
  setInterval(poll, POLL_MS);
})();
