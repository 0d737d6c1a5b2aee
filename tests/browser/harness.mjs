// Shared by the browser tests: the browser to drive, PASS/FAIL reporting, bounded waiting, loopback
// plumbing, the agent as a child process and a raw TCP printer stand-in.
//
// Every browser test runs in Chromium or Firefox, chosen by TAVREL_BROWSER (chromium, the default,
// or firefox). Both are driven through puppeteer-core: Chromium over the DevTools protocol, Firefox
// over WebDriver BiDi, so each suite is written once against one page API.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";

export const BROWSER = process.env.TAVREL_BROWSER || "chromium";
if (BROWSER !== "chromium" && BROWSER !== "firefox") {
    throw new Error(`TAVREL_BROWSER must be chromium or firefox, not ${JSON.stringify(BROWSER)}`);
}
// The browser's name as a message shows it.
export const BROWSER_NAME = BROWSER === "firefox" ? "Firefox" : "Chromium";

export const CHROMIUM = process.env.TAVREL_CHROMIUM ?? "/usr/bin/chromium";
// What Chromium needs to start headless on these machines without reaching for the network.
export const CHROMIUM_ARGS = [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--no-proxy-server",
];

export const FIREFOX = process.env.TAVREL_FIREFOX ?? "/usr/bin/firefox-esr";
// puppeteer-core already keeps Firefox's updates, telemetry and safe browsing quiet; these keep the
// remaining background connections (proxy discovery, captive-portal and connectivity probes) off.
const FIREFOX_PREFS = {
    "network.proxy.type": 0,
    "network.captive-portal-service.enabled": false,
    "network.connectivity-service.enabled": false,
    "network.dns.disablePrefetch": true,
    "network.prefetch-next": false,
    "browser.region.network.url": "",
    "browser.topsites.contile.enabled": false,
};

// Starts the chosen browser headless with its profile in `profileDir` (a folder of the test's own).
// `foreignHosts` resolve to the loopback address inside that browser only, so a page can have a
// foreign origin while all traffic stays on this machine. `timeZone` sets the browser's clock zone.
export async function launchBrowser({ profileDir, foreignHosts = [], timeZone } = {}) {
    // Loaded here so that tests without a browser (the JavaScript client's Node suite) need no
    // browser driver installed.
    const { default: puppeteer } = await import("puppeteer-core");
    const env = { ...process.env };
    if (timeZone) env.TZ = timeZone;
    const common = {
        headless: true,
        userDataDir: profileDir,
        timeout: 60_000,
        protocolTimeout: 60_000,
        // Each test's own handlers stop the agent and servers too, then close the browser.
        handleSIGINT: false,
        handleSIGTERM: false,
        handleSIGHUP: false,
        env,
        defaultViewport: null,
    };
    if (BROWSER === "firefox") {
        return puppeteer.launch({
            ...common,
            browser: "firefox",
            executablePath: FIREFOX,
            extraPrefsFirefox: {
                ...FIREFOX_PREFS,
                ...(foreignHosts.length ? { "network.dns.localDomains": foreignHosts.join(",") } : {}),
            },
        });
    }
    const rules = foreignHosts.map((host) => `MAP ${host} 127.0.0.1`).join(", ");
    return puppeteer.launch({
        ...common,
        browser: "chrome",
        executablePath: CHROMIUM,
        args: [...CHROMIUM_ARGS, ...(rules ? [`--host-resolver-rules=${rules}`] : [])],
    });
}

// Types `value` into the field at `selector`, replacing what it held, as a user would.
export async function fill(page, selector, value) {
    await page.locator(selector).fill(value);
}

export function textOf(page, selector) {
    return page.$eval(selector, (element) => element.textContent);
}

// Records the page's requests and their answers, the CORS preflights the browser sends on the
// page's behalf included (both browsers report those to puppeteer as requests of their own).
export function watchRequests(page) {
    const seen = [];
    page.on("request", (request) => seen.push(request));
    return {
        preflights: (url) => seen
            .filter((request) => request.method() === "OPTIONS" && request.url() === url)
            .map((request) => ({
                headers: lowerCaseKeys(request.headers()),
                status: request.response()?.status(),
                responseHeaders: lowerCaseKeys(request.response()?.headers()),
            })),
    };
}

export function lowerCaseKeys(headers) {
    return Object.fromEntries(Object.entries(headers ?? {}).map(([key, value]) => [key.toLowerCase(), value]));
}

// ---------------------------------------------------------------------------------------------
// Reporting

export const results = { passed: 0, failed: 0 };
// Set once the run is being torn down early; checks still in flight then fail only as a side effect.
let abandoned = false;

export function report(passed, line) {
    if (abandoned) return;
    results[passed ? "passed" : "failed"] += 1;
    console.log(line);
}

export async function check(name, body) {
    try {
        await body();
        report(true, `PASS ${name}`);
    } catch (error) {
        report(false, `FAIL ${name}: ${oneLine(error)}`);
    }
}

// Browser drivers may append a whole browser log to their messages; the first line says what went wrong.
export function oneLine(error) {
    const text = error instanceof Error ? error.message : String(error);
    const first = text.trim().split("\n")[0].trim();
    return first.length > 400 ? `${first.slice(0, 400)}...` : first;
}

export function expect(condition, message) {
    if (!condition) throw new Error(message);
}

export function expectEqual(actual, expected, what) {
    const a = JSON.stringify(actual);
    const e = JSON.stringify(expected);
    expect(a === e, `${what}: expected ${e}, got ${a}`);
}

// Stops counting: checks still in flight during an early teardown fail only as a side effect.
export function stopReporting() {
    abandoned = true;
}

// Prints the closing line; the exit status for the run.
export function finish() {
    console.log(`${results.passed} passed, ${results.failed} failed`);
    return results.failed === 0 && results.passed > 0 ? 0 : 1;
}

// Runs a test's main, always cleans up, and exits with the summary. An interruption or a run past
// `watchdogMs` cleans up at once and counts as one failure.
export async function runTest(main, cleanUp, watchdogMs) {
    const abandon = (reason) => {
        report(false, `FAIL run: ${reason}`);
        stopReporting();
        cleanUp().finally(() => process.exit(finish()));
    };
    for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
        process.once(signal, () => abandon(`interrupted by ${signal}`));
    }
    setTimeout(() => abandon(`still running after ${watchdogMs} ms`), watchdogMs).unref();
    try {
        await main();
    } catch (error) {
        report(false, `FAIL setup: ${oneLine(error)}`);
    } finally {
        await cleanUp();
    }
    // An early teardown prints the summary and exits by itself.
    if (!abandoned) process.exit(finish());
}

// ---------------------------------------------------------------------------------------------
// Bounded waiting

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function withTimeout(promise, ms, what) {
    let timer;
    const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
    });
    return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

export async function waitUntil(probe, ms, what) {
    const deadline = Date.now() + ms;
    let last;
    while (Date.now() < deadline) {
        last = await probe();
        if (last) return last;
        await sleep(100);
    }
    throw new Error(`timed out after ${ms} ms waiting for ${what}`);
}

// ---------------------------------------------------------------------------------------------
// Loopback plumbing

export function freePort() {
    return new Promise((resolve, reject) => {
        const probe = net.createServer();
        probe.once("error", reject);
        probe.listen(0, "127.0.0.1", () => {
            const { port } = probe.address();
            probe.close(() => resolve(port));
        });
    });
}

export function listen(server, port = 0, host = "127.0.0.1") {
    return new Promise((resolve, reject) => {
        const onError = (error) => {
            server.off("listening", onListening);
            reject(error);
        };
        const onListening = () => {
            server.off("error", onError);
            resolve(server.address().port);
        };
        server.once("error", onError);
        server.once("listening", onListening);
        server.listen(port, host);
    });
}

export function closeServer(server) {
    if (!server?.listening) return Promise.resolve();
    server.closeAllConnections?.();
    return withTimeout(new Promise((resolve) => server.close(() => resolve())), 5_000, "closing a page server")
        .catch(() => {});
}

// Serves http://localhost:{port} with servers from `makeServer`. Chromium may resolve localhost to
// either loopback family, so both are bound; an IPv6-less machine only gets the IPv4 one.
export async function serveOnLocalhost(makeServer, port) {
    const servers = [];
    for (const host of ["127.0.0.1", "::1"]) {
        const server = makeServer();
        try {
            await listen(server, port, host);
            servers.push(server);
        } catch (error) {
            if (host === "::1" && (error.code === "EADDRNOTAVAIL" || error.code === "EAFNOSUPPORT")) continue;
            await Promise.all(servers.map(closeServer));
            if (error.code === "EADDRINUSE") {
                throw new Error(`port ${port} on ${host} is busy: the page must be served at ` +
                                `http://localhost:${port}; stop whatever listens there and rerun`);
            }
            throw error;
        }
    }
    return servers;
}

export function httpGet(port, route, headers, timeout = 5_000) {
    return new Promise((resolve, reject) => {
        const request = http.get({ host: "127.0.0.1", port, path: route, headers, timeout }, (response) => {
            let body = "";
            response.setEncoding("utf8");
            response.on("data", (chunk) => (body += chunk));
            response.on("end", () => resolve({ status: response.statusCode, body }));
        });
        request.on("timeout", () => request.destroy(new Error("request timed out")));
        request.on("error", reject);
    });
}

// ---------------------------------------------------------------------------------------------
// The agent process

// The agent executable named by the first argument or TAVREL_AGENT_BINARY.
export function agentBinary() {
    const binary = process.argv[2] ?? process.env.TAVREL_AGENT_BINARY;
    if (!binary) throw new Error("pass the agent binary as the first argument or in TAVREL_AGENT_BINARY");
    fs.accessSync(binary, fs.constants.X_OK);
    return binary;
}

export class Agent {
    constructor(binary, port, token, logFile, journal = `${logFile}.journal`) {
        this.port = port;
        this.output = "";
        this.exited = null;
        // The job-id journal beside the log, never in the user's own state folder.
        const args = ["--port", String(port), "--token", token, "--log", logFile, "--journal", journal];
        this.child = spawn(binary, args, {
            stdio: ["ignore", "pipe", "pipe"],
        });
        const keep = (chunk) => {
            // Only the tail is shown on failure; the cap keeps a chatty agent from growing this forever.
            this.output = (this.output + chunk.toString()).slice(-8_000);
        };
        this.child.stdout.on("data", keep);
        this.child.stderr.on("data", keep);
        this.exitPromise = new Promise((resolve) => {
            this.child.once("exit", (code, signal) => {
                this.exited = { code, signal };
                resolve(this.exited);
            });
            this.child.once("error", (error) => {
                this.exited = { code: null, signal: null, error };
                resolve(this.exited);
            });
        });
    }

    get pid() {
        return this.child.pid;
    }

    async stop() {
        if (this.exited) return this.exited;
        this.child.kill("SIGTERM");
        const ended = await Promise.race([this.exitPromise, sleep(5_000).then(() => null)]);
        if (ended) return ended;
        this.child.kill("SIGKILL");
        return Promise.race([this.exitPromise, sleep(2_000).then(() => null)]);
    }
}

// Another program may take the probed port before the agent binds it, so a start is retried on a
// fresh port a few times before giving up.
// The job-id journal lies beside the log unless `journal` names another file.
export async function startAgent(binary, token, logFile, { journal } = {}) {
    let lastProblem = "";
    for (let attempt = 0; attempt < 3; attempt += 1) {
        const port = await freePort();
        const agent = new Agent(binary, port, token, logFile, journal);
        try {
            await waitUntil(async () => {
                if (agent.exited) throw new Error(`agent exited early (${JSON.stringify(agent.exited)})`);
                try {
                    const answer = await httpGet(port, "/health", { "x-tavrel-print-token": token });
                    // tokenRequired tells this agent apart from a token-less one that grabbed the port.
                    return answer.status === 200 && JSON.parse(answer.body).tokenRequired === true;
                } catch {
                    return false;
                }
            }, 15_000, `the agent to answer on 127.0.0.1:${port}`);
            if (agent.exited) throw new Error(`agent exited right after answering (${JSON.stringify(agent.exited)})`);
            return agent;
        } catch (error) {
            lastProblem = `${oneLine(error)}; agent output: ${oneLine(agent.output) || "(none)"}`;
            await agent.stop();
        }
    }
    throw new Error(`could not start the agent: ${lastProblem}`);
}

// A raw TCP printer stand-in: each connection's bytes are one job.
// The replies of an ESC/POS printer in each state to DLE EOT 1, 2 and 4 (0x12: nothing to report).
export const PRINTER_STATES = {
    ready: { 1: 0x12, 2: 0x12, 4: 0x12 },
    "paper-low": { 1: 0x12, 2: 0x12, 4: 0x1e },
    "paper-out": { 1: 0x1a, 2: 0x32, 4: 0x7e },
    "cover-open": { 1: 0x1a, 2: 0x16, 4: 0x12 },
    offline: { 1: 0x1a, 2: 0x12, 4: 0x12 },
};

// A raw TCP printer; with `state` (a key of PRINTER_STATES, changeable through the returned
// object's state) it answers the status requests as such a printer does, else it stays silent.
export async function startSink(port = 0, { state } = {}) {
    const jobs = [];
    const waiters = [];
    const sink = { state };
    const server = net.createServer((socket) => {
        const chunks = [];
        socket.on("data", (chunk) => {
            chunks.push(chunk);
            const replies = PRINTER_STATES[sink.state];
            if (!replies) return;
            for (let at = chunk.indexOf("\x10\x04"); at >= 0 && at + 2 < chunk.length; at = chunk.indexOf("\x10\x04", at + 2)) {
                const reply = replies[chunk[at + 2]];
                if (reply !== undefined) socket.write(Buffer.from([reply]));
            }
        });
        socket.on("error", () => {});
        socket.on("close", () => {
            jobs.push(Buffer.concat(chunks));
            waiters.splice(0).forEach((wake) => wake());
        });
    });
    const nextJob = async (ms = 10_000) => {
        const deadline = Date.now() + ms;
        while (jobs.length === 0) {
            if (Date.now() > deadline) throw new Error(`no job reached the sink within ${ms} ms`);
            await Promise.race([new Promise((wake) => waiters.push(wake)), sleep(100)]);
        }
        return jobs.shift();
    };
    return Object.assign(sink, { server, port: await listen(server, port), jobs, nextJob, close: () => closeServer(server) });
}
