// The App Host of the start-up benchmark: healthy at once, and its page
// reports its load event back, so both programs are timed by the same mark.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";

const out = process.env.TAVREL_BENCH_OUT;
const started = Date.now();
const mark = (name) => out && fs.writeFileSync(path.join(out, name), String(Date.now()));

const page =
  "<!doctype html><html><head><title>Tavrel</title></head><body><h1>Tavrel</h1>" +
  "<script>addEventListener('load', () => fetch('/loaded', {method: 'POST'}));</script></body></html>";

const server = http.createServer((req, res) => {
  if (req.url === "/api/health") {
    if (!fs.existsSync(path.join(out ?? "", "healthy"))) mark("healthy");
    res.writeHead(200, { "content-type": "application/json", connection: "close" });
    res.end(JSON.stringify({ ok: true, uptimeSec: Math.floor((Date.now() - started) / 1000) }));
  } else if (req.url === "/loaded") {
    mark("loaded");
    res.writeHead(204, { connection: "close" });
    res.end();
  } else if (req.method === "POST" && req.url === "/api/control/shutdown") {
    res.writeHead(200, { "content-type": "application/json", connection: "close" });
    res.end("{}", () => {
      mark("exit");
      process.exit(0);
    });
  } else {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", connection: "close" });
    res.end(page);
  }
});
server.listen(Number(process.env.TAVREL_PORT), "127.0.0.1");
