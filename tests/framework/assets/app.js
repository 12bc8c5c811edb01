// Reports what the page could do under its policy through the address's
// fragment, which the test reads from the window.
const result = {
  inline: window.inlineRan === true ? "ran" : "blocked",
  plain: window.plainModuleRan === true ? "ran" : "blocked",
  policy: document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? "none",
  style: getComputedStyle(document.body).color,
  history: history.length,
};
const image = (path) =>
  new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
    img.onerror = () => resolve("failed");
    img.src = path;
  });
result.image = await image("/images/dot.png");
result.missing = await image("/images/missing.png");
location.hash = encodeURIComponent(JSON.stringify(result));
