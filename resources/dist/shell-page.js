// Shows what happened to the server, and the last lines of its standard
// error where the page has room for them, as the shell put them in the
// address: as text, never as markup.
"use strict";
(function () {
    const params = new URLSearchParams(location.search);
    const what = params.get("what");
    const target = document.getElementById("what");
    if (what && target) target.textContent = what;
    const lines = params.getAll("line");
    const box = document.getElementById("lines");
    const text = document.getElementById("lines-text");
    if (lines.length > 0 && box && text) {
        text.textContent = lines.join("\n");
        box.hidden = false;
    }
})();
