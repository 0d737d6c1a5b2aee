// Drives the real agent from a headless browser (Chromium, or Firefox with TAVREL_BROWSER=firefox):
// the CORS preflight a point-of-sale page triggers,
// the origin allowlist, the print token, the DNS-rebinding guard, printing with fetch and the
// status page.
//
// Usage: node browser_test.mjs <path to tavrel-print-agent>   (or set TAVREL_AGENT_BINARY)
// The status page screenshot goes to docs/status-page.png unless TAVREL_STATUS_SCREENSHOT names
// another file.

import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
    BROWSER_NAME, agentBinary, check, closeServer, expect, expectEqual, launchBrowser, listen, lowerCaseKeys,
    runTest, serveOnLocalhost, startAgent, startSink, waitUntil, watchRequests, withTimeout,
} from "./harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO_ROOT = path.resolve(HERE, "..", "..");
const SCREENSHOT = process.env.TAVREL_STATUS_SCREENSHOT ?? path.join(REPO_ROOT, "docs", "status-page.png");

// Port 3000 is the default development origin on the allowlist; using it proves the built-in entry works.
const ALLOWED_PORT = 3000;
const ALLOWED_ORIGIN = `http://localhost:${ALLOWED_PORT}`;
// Resolved to the loopback address inside the browser only, so the Origin is foreign while traffic stays on loopback.
const REFUSED_HOST = "refused.test";
const REBIND_HOST = "rebind.test";

const STEP_TIMEOUT_MS = 15_000;
const WATCHDOG_MS = 240_000;
const STATUS_POLL_PERIOD_MS = 3_000;

// ---------------------------------------------------------------------------------------------
// Pages served on loopback

function pageServer(title) {
    return http.createServer((request, response) => {
        response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
        response.end(`<!DOCTYPE html><html><head><meta charset="utf-8"><title>${title}</title></head>` +
                     `<body><p>${title}</p></body></html>`);
    });
}

// ---------------------------------------------------------------------------------------------
// In-page requests. These run inside the page, so the browser applies CORS exactly as for a real site.

async function fetchFromPage(page, url, headers) {
    return page.evaluate(
        async ({ url, headers }) => {
            try {
                const response = await fetch(url, { headers, cache: "no-store" });
                return { status: response.status, body: await response.text() };
            } catch (error) {
                return { error: `${error.name}: ${error.message}` };
            }
        },
        { url, headers },
    );
}

function parseJson(text, what) {
    try {
        return JSON.parse(text);
    } catch {
        throw new Error(`${what} is not JSON: ${text.slice(0, 200)}`);
    }
}

async function logContains(logFile, text) {
    try {
        return (await fs.promises.readFile(logFile, "utf8")).includes(text);
    } catch {
        return false;
    }
}

// ---------------------------------------------------------------------------------------------
// The checks

// A tab of the size the status page screenshot is taken at.
async function newPage(browser) {
    const page = await browser.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    page.setDefaultNavigationTimeout(STEP_TIMEOUT_MS);
    await page.setViewport({ width: 800, height: 600 });
    return page;
}

async function checkAllowedOrigin(browser, agentUrl, token) {
    const page = await newPage(browser);
    const network = watchRequests(page);
    await page.goto(`${ALLOWED_ORIGIN}/`);

    const routes = [
        {
            route: "/health",
            verify: (body) => {
                expectEqual(body.ok, true, "ok");
                expectEqual(body.platform, "linux", "platform");
                expectEqual(body.tokenRequired, true, "tokenRequired");
            },
        },
        {
            route: "/printers",
            verify: (body) => {
                expectEqual(body.ok, true, "ok");
                expect(Array.isArray(body.printers) && body.printers.every((name) => typeof name === "string"),
                       `printers is not a list of names: ${JSON.stringify(body)}`);
            },
        },
    ];
    for (const { route, verify } of routes) {
        await check(`allowed origin reads GET ${route} with the token`, async () => {
            const answer = await fetchFromPage(page, `${agentUrl}${route}`, { "x-tavrel-print-token": token });
            expect(!answer.error, `fetch failed in the page: ${answer.error}`);
            expectEqual(answer.status, 200, "status");
            verify(parseJson(answer.body, `${route} answer`));
        });
        await check(`allowed origin: ${BROWSER_NAME} preflighted GET ${route} and the agent answered 204`, async () => {
            const preflights = network.preflights(`${agentUrl}${route}`);
            expect(preflights.length > 0, "no OPTIONS request was seen for this URL");
            const preflight = preflights[0];
            expectEqual(preflight.status, 204, "preflight status");
            const asked = lowerCaseKeys(preflight.headers);
            expectEqual(asked["origin"], ALLOWED_ORIGIN, "preflight Origin");
            expect((asked["access-control-request-headers"] ?? "").includes("x-tavrel-print-token"),
                   `preflight did not ask for the token header: ${JSON.stringify(asked)}`);
            const got = preflight.responseHeaders ?? {};
            expectEqual(got["access-control-allow-origin"], ALLOWED_ORIGIN, "Access-Control-Allow-Origin");
            expectEqual(got["access-control-allow-headers"], "content-type, x-tavrel-print-token",
                        "Access-Control-Allow-Headers");
            expectEqual(got["access-control-allow-methods"], "GET, POST, OPTIONS", "Access-Control-Allow-Methods");
            expectEqual(got["access-control-max-age"], "600", "Access-Control-Max-Age");
            expectEqual(got["access-control-allow-private-network"], "true", "Access-Control-Allow-Private-Network");
            expectEqual(got["vary"], "Origin", "Vary");
        });
    }

    const refusals = [
        { name: "without the token", headers: {} },
        { name: "with a wrong token", headers: { "x-tavrel-print-token": `${token}x` } },
    ];
    for (const { name, headers } of refusals) {
        await check(`allowed origin gets a readable 401 for GET /health ${name}`, async () => {
            const answer = await fetchFromPage(page, `${agentUrl}/health`, headers);
            expect(!answer.error, `the page could not read the refusal (missing CORS headers?): ${answer.error}`);
            expectEqual(answer.status, 401, "status");
            expectEqual(parseJson(answer.body, "401 answer"),
                        { ok: false, error: "Missing or invalid print token." }, "body");
        });
    }
    await page.close();
}

async function checkRefusedOrigin(browser, agentUrl, refusedOrigin, token, logFile) {
    const page = await newPage(browser);
    await page.goto(`${refusedOrigin}/`);

    const cases = [
        {
            name: "a preflighted GET /health with the token",
            headers: { "x-tavrel-print-token": token },
            logged: `blocked preflight from disallowed origin ${refusedOrigin}`,
        },
        {
            name: "a simple GET /health",
            headers: {},
            logged: `blocked GET /health from disallowed origin ${refusedOrigin}`,
        },
    ];
    for (const { name, headers, logged } of cases) {
        await check(`refused origin: ${name} fails in the page and is logged`, async () => {
            const answer = await fetchFromPage(page, `${agentUrl}/health`, headers);
            expect(answer.error?.startsWith("TypeError"),
                   `expected a TypeError in the page, got ${JSON.stringify(answer)}`);
            await waitUntil(() => logContains(logFile, logged), 5_000, `"${logged}" in the agent log`);
        });
    }
    await page.close();
}

async function checkRebindingGuard(browser, port, token) {
    await check(`a page reached as ${REBIND_HOST}:${port} is refused by the Host check`, async () => {
        const page = await newPage(browser);
        try {
            const response = await page.goto(`http://${REBIND_HOST}:${port}/?token=${token}`);
            expect(response, "navigation produced no response");
            expectEqual(response.status(), 403, "status");
            // What the browser shows for the refusal (a body of the agent's, or an error page of the
            // browser's own) must not be the status page.
            const shown = await page.evaluate(() => document.documentElement.outerHTML);
            expect(!shown.includes("Print Agent"), "the status page was served anyway");
        } finally {
            await page.close();
        }
    });
}

async function checkStatusPage(browser, agent, token) {
    const page = await newPage(browser);
    const statusUrl = `http://127.0.0.1:${agent.port}/?token=${token}`;

    await check("status page polls /health with the token and shows Running", async () => {
        // The template starts out saying "Running", so only an answered poll proves the page is live.
        const polled = page.waitForResponse(
            (response) => new URL(response.url()).pathname === "/health", { timeout: STEP_TIMEOUT_MS });
        const loaded = await page.goto(statusUrl);
        expectEqual(loaded?.status(), 200, "status page HTTP status");
        const poll = await polled;
        expectEqual(poll.request().headers()["x-tavrel-print-token"], token, "token header on the poll");
        expectEqual(poll.status(), 200, "poll status");
        await page.waitForFunction(
            () => document.getElementById("state")?.textContent === "Running" &&
                  document.getElementById("dot")?.className === "dot",
            { timeout: STEP_TIMEOUT_MS });
    });

    await check("status page shows the address and that a token is required, never the token", async () => {
        const rows = await page.$$eval(".row", (elements) =>
            elements.map((row) => [row.querySelector(".label")?.textContent.trim(),
                                   row.querySelector(".value")?.textContent.trim()]));
        const values = Object.fromEntries(rows);
        expectEqual(rows.length, 6, "number of rows");
        expectEqual(values["Address"], `127.0.0.1:${agent.port}`, "Address");
        expectEqual(values["Print token"], "Required", "Print token");
        expectEqual(values["Job ids saved across restarts"], "Yes", "Job ids saved across restarts");
        expect(/^v\d+\.\d+\.\d+/.test(values["Version"] ?? ""), `Version row: ${values["Version"]}`);
        const markup = await page.evaluate(() => document.documentElement.outerHTML);
        expect(!markup.includes(token), "the token appears in the page markup");
        expect(!(await page.evaluate(() => document.body.innerText)).includes(token),
               "the token appears in the visible text");
    });

    await check("status page screenshot is saved", async () => {
        await fs.promises.mkdir(path.dirname(SCREENSHOT), { recursive: true });
        await page.screenshot({ path: SCREENSHOT, type: "png" });
        const png = await fs.promises.readFile(SCREENSHOT);
        expect(png.subarray(1, 4).toString("latin1") === "PNG", "not a PNG file");
        const width = png.readUInt32BE(16);
        const height = png.readUInt32BE(20);
        expectEqual([width, height], [800, 600], "screenshot size");
        console.log(`  screenshot: ${path.relative(process.cwd(), SCREENSHOT)} (${png.length} bytes)`);
    });

    await check("status page switches to Not responding once the agent stops", async () => {
        const ended = await agent.stop();
        expect(ended, "the agent did not exit");
        await page.waitForFunction(
            () => document.getElementById("state")?.textContent === "Not responding" &&
                  document.getElementById("dot")?.className === "dot off",
            { timeout: STATUS_POLL_PERIOD_MS * 3 });
    });
    await page.close();
}

async function checkPrinting(browser, agentUrl, token, logFile) {
    const sink = await startSink();
    owned.servers.push(sink.server);
    const page = await newPage(browser);
    await page.goto(`${ALLOWED_ORIGIN}/`);

    const receipt = Buffer.alloc(4096 + 256);
    for (let i = 0; i < receipt.length; i += 1) receipt[i] = i < 256 ? i : crypto.randomInt(256);
    await check("a page posts a receipt with fetch and the sink gets it byte for byte", async () => {
        const answer = await page.evaluate(
            async ({ url, token, port, bytes }) => {
                const data = Uint8Array.from(bytes);
                let binary = "";
                for (let i = 0; i < data.length; i += 0x8000) {
                    binary += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
                }
                const response = await fetch(`${url}/print`, {
                    method: "POST",
                    headers: { "content-type": "application/json", "x-tavrel-print-token": token },
                    body: JSON.stringify({
                        printer: { ip: "127.0.0.1", port },
                        docName: "Browser receipt",
                        dataBase64: btoa(binary),
                    }),
                });
                return { status: response.status, body: await response.json() };
            },
            { url: agentUrl, token, port: sink.port, bytes: [...receipt] },
        );
        expectEqual(answer, { status: 200, body: { ok: true, transport: "tcp", bytes: receipt.length } },
                    "answer");
        const job = await sink.nextJob(10_000);
        expect(job.equals(receipt), `the sink got ${job.length} bytes that differ from the receipt`);
        expect(await logContains(logFile, `printed ${receipt.length} bytes via tcp -> 127.0.0.1:${sink.port} ` +
                                          "(Browser receipt)"), "no 'printed' line in the job log");
    });

    await check("a page posting a 5 MiB body reads why it was refused", async () => {
        const answer = await page.evaluate(
            async ({ url, token }) => {
                try {
                    const response = await fetch(`${url}/print`, {
                        method: "POST",
                        headers: { "content-type": "application/json", "x-tavrel-print-token": token },
                        body: `{"dataBase64":"${"A".repeat(5 * 1024 * 1024)}"}`,
                    });
                    return { status: response.status, body: await response.json() };
                } catch (error) {
                    return { error: `${error.name}: ${error.message}` };
                }
            },
            { url: agentUrl, token },
        );
        expectEqual(answer, { status: 400, body: { ok: false, error: "request body is too large" } }, "answer");
    });
    await page.close();
}

// ---------------------------------------------------------------------------------------------
// Main

const owned = { agent: null, browser: null, servers: [], tempDir: null };
let cleaning = null;

function cleanUp() {
    cleaning ??= (async () => {
        if (owned.browser) await withTimeout(owned.browser.close(), 10_000, `closing ${BROWSER_NAME}`).catch(() => {});
        if (owned.agent) await owned.agent.stop();
        await Promise.all(owned.servers.map(closeServer));
        if (owned.tempDir) fs.rmSync(owned.tempDir, { recursive: true, force: true });
    })();
    return cleaning;
}

async function main() {
    const binary = agentBinary();

    owned.tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-browser-"));
    const logFile = path.join(owned.tempDir, "agent.log");
    // A "+" in the token: the page must send the query value exactly as the agent compares it,
    // without form decoding ("+" is not a space here).
    const token = `t+${crypto.randomBytes(16).toString("hex")}`;

    // The allowed page must really be served at http://localhost:3000.
    owned.servers.push(...(await serveOnLocalhost(() => pageServer("allowed origin"), ALLOWED_PORT)));
    const refusedServer = pageServer("refused origin");
    owned.servers.push(refusedServer);
    const refusedPort = await listen(refusedServer, 0, "127.0.0.1");
    const refusedOrigin = `http://${REFUSED_HOST}:${refusedPort}`;

    owned.agent = await startAgent(binary, token, logFile);
    console.log(`  agent pid ${owned.agent.pid} on 127.0.0.1:${owned.agent.port}`);
    const agentUrl = `http://127.0.0.1:${owned.agent.port}`;

    owned.browser = await launchBrowser({
        profileDir: path.join(owned.tempDir, "profile"),
        foreignHosts: [REFUSED_HOST, REBIND_HOST],
    });
    console.log(`  ${BROWSER_NAME} ${await owned.browser.version()}`);

    await checkAllowedOrigin(owned.browser, agentUrl, token);
    await checkRefusedOrigin(owned.browser, agentUrl, refusedOrigin, token, logFile);
    await checkRebindingGuard(owned.browser, owned.agent.port, token);
    await checkPrinting(owned.browser, agentUrl, token, logFile);
    await checkStatusPage(owned.browser, owned.agent, token);
}

await runTest(main, cleanUp, WATCHDOG_MS);
