// Earlier, simpler report page: lists the proposals of the embedded data with their first
// thumbnail. Kept for pages written by older versions.
(function () {
  "use strict";
  function start() {
    var block = document.getElementById("route-data");
    var target = document.getElementById("date-sections");
    if (!block || !target) return;
    var data;
    try { data = JSON.parse(block.textContent); } catch (e) { return; }
    var list = document.createElement("ul");
    list.className = "proposal-list";
    (data.proposals || []).forEach(function (proposal) {
      var item = document.createElement("li");
      var first = (proposal.images || [])[0];
      if (first && first.thumbnail) {
        var img = document.createElement("img");
        img.src = first.thumbnail;
        img.alt = proposal.title || "";
        img.loading = "lazy";
        item.appendChild(img);
      }
      var text = document.createElement("div");
      var title = document.createElement("strong");
      title.textContent = (proposal.title || proposal.id || "") + " · " + (proposal.kindLabel || "");
      var meta = document.createElement("div");
      meta.className = "muted";
      meta.textContent = (proposal.dateLabel || "") + " " + (proposal.timeLabel || "") +
        " · " + (proposal.imageCount || 0) + " Bilder";
      text.appendChild(title);
      text.appendChild(meta);
      item.appendChild(text);
      list.appendChild(item);
    });
    target.appendChild(list);
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
