// Shows what happened to the server, as the shell put it in the address.
"use strict";
(function () {
    const what = new URLSearchParams(location.search).get("what");
    const target = document.getElementById("what");
    if (what && target) target.textContent = what;
})();
