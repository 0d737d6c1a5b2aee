// Serves the example till page at http://localhost:3000/ (an origin the print agent allows by
// default). Paths mirror the repository, so the page imports the client as ../../clients/js/… exactly
// as it would from any static server rooted at the repository; only the page, the client and the
// encoder's browser build are served.
//
// Usage: node serve.mjs [--port 3000]
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO_ROOT = path.resolve(HERE, "..", "..");
const PAGE_PATH = "/examples/till/";

const SERVED = [
    "examples/till/index.html",
    "examples/till/till.css",
    "examples/till/till.js",
    "examples/till/receipt.js",
    "examples/till/node_modules/@point-of-sale/receipt-printer-encoder/dist/",
    "clients/js/",
];

const TYPES = {
    ".html": "text/html; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".mjs": "text/javascript; charset=utf-8",
    ".map": "application/json; charset=utf-8",
    ".json": "application/json; charset=utf-8",
    ".png": "image/png",
    ".svg": "image/svg+xml",
};

function servedFile(urlPath) {
    let relative;
    try {
        relative = path.posix.normalize(decodeURIComponent(urlPath)).replace(/^\/+/, "");
    } catch {
        return null;
    }
    if (relative === "examples/till/" || relative === "examples/till") relative = "examples/till/index.html";
    const allowed = SERVED.some((entry) => (entry.endsWith("/") ? relative.startsWith(entry) : relative === entry));
    return allowed && !relative.split("/").includes("..") ? path.join(REPO_ROOT, relative) : null;
}

function handle(request, response) {
    const { pathname } = new URL(request.url, "http://localhost");
    if (request.method !== "GET" && request.method !== "HEAD") {
        response.writeHead(405, { Allow: "GET, HEAD" }).end();
        return;
    }
    if (pathname === "/" || pathname === "/examples/till") {
        response.writeHead(302, { Location: PAGE_PATH }).end();
        return;
    }
    const file = servedFile(pathname);
    fs.readFile(file ?? "", (error, body) => {
        if (!file || error) {
            const hint = pathname.includes("node_modules") ? " (run npm ci in examples/till first)" : "";
            response.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" }).end(`Not found${hint}\n`);
            return;
        }
        response.writeHead(200, {
            "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream",
            "Cache-Control": "no-store",
        });
        response.end(request.method === "HEAD" ? undefined : body);
    });
}

function listen(server, port, host) {
    return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(port, host, () => {
            server.off("error", reject);
            resolve();
        });
    });
}

// Browsers may resolve localhost to either loopback family, so both are served; a machine without
// IPv6 gets only the IPv4 one.
export async function startTillServer({ port = 3000 } = {}) {
    const servers = [];
    const close = () => Promise.all(servers.map((server) => new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
    })));
    for (const host of ["127.0.0.1", "::1"]) {
        const server = http.createServer(handle);
        try {
            await listen(server, port, host);
            servers.push(server);
        } catch (error) {
            if (host === "::1" && (error.code === "EADDRNOTAVAIL" || error.code === "EAFNOSUPPORT")) continue;
            await close();
            throw error.code === "EADDRINUSE"
                ? new Error(`port ${port} on ${host} is already in use; stop what listens there or pass --port`)
                : error;
        }
    }
    return { url: `http://localhost:${port}${PAGE_PATH}`, close };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
    const at = process.argv.indexOf("--port");
    const port = at > 0 ? Number(process.argv[at + 1]) : 3000;
    if (!Number.isInteger(port) || port < 1 || port > 65535) {
        console.error("usage: node serve.mjs [--port N]");
        process.exit(2);
    }
    if (!fs.existsSync(path.join(HERE, "node_modules", "@point-of-sale", "receipt-printer-encoder"))) {
        console.error("The receipt encoder is not installed: run `npm ci` in examples/till first.");
        process.exit(2);
    }
    try {
        const { url } = await startTillServer({ port });
        console.log(`Example till page: ${url}  (Ctrl+C stops it)`);
    } catch (error) {
        console.error(error.message);
        process.exit(1);
    }
}
