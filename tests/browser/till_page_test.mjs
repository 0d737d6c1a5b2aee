// Drives the example till page (examples/till) in a headless browser (Chromium, or Firefox with
// TAVREL_BROWSER=firefox) against the real agent and a TCP
// printer stand-in: the page served at http://localhost:3000 connects, lists the agent's printers,
// prints its sample receipt, and tells the cashier in plain words why a print failed. The receipt the
// sink gets is compared byte for byte with the one Node encodes from the same module for the same sale.
//
// Usage: node till_page_test.mjs <path to tavrel-print-agent>   (or set TAVREL_AGENT_BINARY)
// The page screenshot goes to docs/example-till.png unless TAVREL_TILL_SCREENSHOT names another file.

import crypto from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { encodeReceipt, newSale } from "../../examples/till/receipt.js";
import { startTillServer } from "../../examples/till/serve.mjs";
import {
    BROWSER_NAME, agentBinary, check, expect, expectEqual, fill, freePort, httpGet, launchBrowser, oneLine, runTest,
    sleep, startAgent, startSink, textOf, withTimeout,
} from "./harness.mjs";

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO_ROOT = path.resolve(HERE, "..", "..");
const SCREENSHOT = process.env.TAVREL_TILL_SCREENSHOT ?? path.join(REPO_ROOT, "docs", "example-till.png");

// An origin the agent allows by default, as a developer would serve the page.
const TILL_PORT = 3000;
// The page's clock is frozen here so the receipt's date and time are known to the test.
const SALE_TIME = new Date(2026, 2, 14, 9, 41, 0);
const FIRST_SALE = 1001;

const STEP_TIMEOUT_MS = 15_000;
const WATCHDOG_MS = 120_000;

// ---------------------------------------------------------------------------------------------
// Driving the page as a cashier would

// Stops the page's clock at `time` before any of its scripts run: `new Date()` and `Date.now()`
// answer that moment, while timers keep running.
async function freezeClock(page, time) {
    await page.evaluateOnNewDocument((fixed) => {
        const RealDate = Date;
        class FrozenDate extends RealDate {
            constructor(...args) {
                if (args.length === 0) super(fixed);
                else super(...args);
            }

            static now() {
                return fixed;
            }
        }
        globalThis.Date = FrozenDate;
    }, time.getTime());
}

async function connect(page, agentUrl, token) {
    await fill(page, "#agent-url", agentUrl);
    await fill(page, "#agent-token", token);
    await page.click("#connect");
    await page.waitForFunction(() => {
        const state = document.getElementById("agent-state");
        return state.classList.contains("good") || state.classList.contains("bad");
    });
    return page.$eval("#agent-state", (state) => ({ good: state.classList.contains("good"),
                                                    text: state.textContent }));
}

async function chooseNetworkPrinter(page, port) {
    await page.select("#printer-choice", "network");
    await fill(page, "#printer-ip", "127.0.0.1");
    await fill(page, "#printer-port", String(port));
}

// Presses "Print receipt" and returns what the result box then says.
async function print(page) {
    await page.click("#print");
    await page.waitForFunction(() => {
        const box = document.getElementById("result");
        return !box.hidden && box.dataset.kind !== "pending";
    });
    return page.$eval("#result", (box) => ({
        kind: box.dataset.kind,
        code: box.dataset.code,
        title: box.querySelector("#result-title").textContent,
        text: box.querySelector("#result-text").textContent,
        details: box.querySelector("#result-code").textContent,
    }));
}

// ---------------------------------------------------------------------------------------------
// The checks

async function checkConnecting(page, agent, agentUrl, token) {
    await check("the page connects with the token and offers the agent's printers and a network printer", async () => {
        const state = await connect(page, agentUrl, token);
        expect(state.good, `the page did not connect: ${state.text}`);
        const listed = await httpGet(agent.port, "/printers", { "x-tavrel-print-token": token });
        const body = JSON.parse(listed.body);
        // Without a print system /printers answers 502; the page then still offers the network printer.
        const names = listed.status === 200 ? body.printers : [];
        const options = await page.$$eval("#printer-choice option", (all) => all.map((option) => option.value));
        expectEqual(options, [...names.map((name) => `printer:${name}`), "network"], "printer choices");
    });
}

// The page prints with "checkStatus": the printer is asked first, with these bytes on the job's own
// connection; a printer that does not answer (like the main sink) gets only the first request before
// the receipt.
const STATUS_REQUESTS = Buffer.from([0x10, 4, 1, 0x10, 4, 2, 0x10, 4, 4]);
const FIRST_REQUEST = STATUS_REQUESTS.subarray(0, 3);

async function printerState(page) {
    return page.$eval("#printer-state", (state) => ({ ready: state.dataset.ready, text: state.textContent }));
}

async function checkPrinting(page, sink, logFile) {
    const receipt = Buffer.from(encodeReceipt(newSale(FIRST_SALE, SALE_TIME)));
    const expected = Buffer.concat([FIRST_REQUEST, receipt]);

    await check("printing sale 1001 sends the sink exactly the receipt Node encodes for it", async () => {
        expectEqual(await textOf(page, "#sale-number"), String(FIRST_SALE), "sale number on the page");
        const result = await print(page);
        expectEqual([result.kind, result.title], ["ok", "Printed"], "result");
        expect(result.text.includes(`${receipt.length} bytes`), `result text: ${result.text}`);
        const job = await sink.nextJob(10_000);
        expect(job.equals(expected), `the sink got ${job.length} bytes that differ from Node's ${expected.length}`);
        const log = fs.readFileSync(logFile, "utf8");
        expect(log.includes(`printed ${receipt.length} bytes via tcp -> 127.0.0.1:${sink.port} (Sale 1001)`),
               "no 'printed' line for Sale 1001 in the job log");
        const state = await printerState(page);
        expectEqual(state.ready, "unknown", `the printer state after printing to a printer without status (${state.text})`);
    });

    await check("the page screenshot is saved", async () => {
        fs.mkdirSync(path.dirname(SCREENSHOT), { recursive: true });
        await page.screenshot({ path: SCREENSHOT, type: "png", fullPage: true });
        const png = fs.readFileSync(SCREENSHOT);
        expectEqual(png.subarray(1, 4).toString("latin1"), "PNG", "file signature");
        console.log(`  screenshot: ${path.relative(process.cwd(), SCREENSHOT)} (${png.length} bytes)`);
    });

    await check("printing sale 1001 again is answered as a duplicate and nothing more is printed", async () => {
        const first = await textOf(page, "#result-code");
        const jobId = /^job (sale-1001-[0-9a-f]{16})$/.exec(first)?.[1];
        expect(jobId, `the first result does not name the sale's job id: ${first}`);
        const result = await print(page);
        expectEqual([result.kind, result.title, result.details], ["duplicate", "Already printed", first], "result");
        await sleep(300);
        expectEqual(sink.jobs.length, 0, "new jobs at the sink");
        const log = fs.readFileSync(logFile, "utf8");
        expect(log.includes(`skipped duplicate job ${jobId} from http://localhost:${TILL_PORT}`),
               "no 'skipped duplicate' line in the job log");
    });

    await check("New sale starts sale 1002 and its receipt reaches the sink as Node encodes it", async () => {
        await page.click("#new-sale");
        expectEqual(await textOf(page, "#sale-number"), String(FIRST_SALE + 1), "sale number on the page");
        expect(await page.$eval("#result", (box) => box.hidden), "the old result is still shown");
        const result = await print(page);
        expectEqual(result.kind, "ok", "result");
        const job = await sink.nextJob(10_000);
        expect(job.equals(Buffer.concat([FIRST_REQUEST, Buffer.from(encodeReceipt(newSale(FIRST_SALE + 1, SALE_TIME)))])),
               "the sink got other bytes than Node encodes for sale 1002");
    });
}

// A printer that reports its status: out of paper, the sale is held back and the indicator says so;
// with paper loaded it prints once; "Check printer" shows an open cover without printing.
async function checkReadiness(page, mainSink) {
    const printer = await startSink(0, { state: "paper-out" });
    try {
        await page.click("#new-sale");
        await chooseNetworkPrinter(page, printer.port);
        await check("a printer out of paper: nothing is printed and the page says to load paper", async () => {
            const result = await print(page);
            expectEqual([result.kind, result.code, result.title], ["error", "printer-not-ready", "The printer is not ready"], "result");
            expect(result.text.includes("out of paper. Load paper, then print again."), `result text: ${result.text}`);
            const state = await printerState(page);
            expectEqual([state.ready, state.text], ["false", "Out of paper: load paper."], "printer state");
            const job = await printer.nextJob(10_000);
            expect(job.equals(STATUS_REQUESTS), `the printer got ${job.length} bytes, not only the status requests`);
        });
        await check("paper loaded: the same sale prints once and the indicator says ready", async () => {
            printer.state = "paper-low";
            const result = await print(page);
            expectEqual(result.kind, "ok", `result: ${result.text}`);
            const state = await printerState(page);
            expectEqual([state.ready, state.text], ["true", "Ready (paper is running low)."], "printer state");
            const job = await printer.nextJob(10_000);
            const sale = Buffer.from(encodeReceipt(newSale(FIRST_SALE + 2, SALE_TIME)));
            expect(job.equals(Buffer.concat([STATUS_REQUESTS, sale, STATUS_REQUESTS])), "the printer got other bytes than the sale");
        });
        await check("Check printer shows an open cover and prints nothing", async () => {
            printer.state = "cover-open";
            await page.click("#check-printer");
            await page.waitForFunction(() => document.getElementById("printer-state").dataset.ready === "false");
            expectEqual((await printerState(page)).text, "Cover open: close it.", "printer state");
            expect((await printer.nextJob(10_000)).equals(STATUS_REQUESTS), "Check printer sent more than the status requests");
        });
    } finally {
        await chooseNetworkPrinter(page, mainSink.port);
        await printer.close();
    }
}

// An agent that cannot save job ids (its journal lies below a file): the sale prints, and the page
// tells the cashier that printing it again after a restart would make a second receipt, and why.
async function checkUnrecorded(page, binary, token, logFile, agentUrl, sink) {
    const unsaved = await startAgent(binary, token, `${logFile}.unsaved`, { journal: "/dev/null/job-ids.journal" });
    try {
        await check("an agent that cannot save job ids: the sale prints and the page says it is not protected", async () => {
            const state = await connect(page, `http://127.0.0.1:${unsaved.port}`, token);
            expect(state.good, `the page did not connect: ${state.text}`);
            // Connecting lists the agent's printers afresh.
            await chooseNetworkPrinter(page, sink.port);
            await page.click("#new-sale");
            const result = await print(page);
            expectEqual([result.kind, result.title], ["unrecorded", "Printed, but not protected against a second receipt"],
                        "result");
            const reason = "the job-id journal cannot be opened for writing (cannot create the folder /dev/null)";
            expect(result.text.includes(`tell the shop admin: ${reason}.`), `result text: ${result.text}`);
            expect(/^job sale-\d+-[0-9a-f]{16} · id not recorded$/.test(result.details), `details: ${result.details}`);
            const job = await sink.nextJob(10_000);
            expect(job.length > FIRST_REQUEST.length, "the sale did not reach the printer");
        });
    } finally {
        await unsaved.stop();
        const state = await connect(page, agentUrl, token);
        expect(state.good, `the page did not connect to the first agent again: ${state.text}`);
        await chooseNetworkPrinter(page, sink.port);
    }
}

// An agent whose print system cannot be reached (CUPS_SERVER on a closed port): the page says so,
// never that there are no installed printers.
async function checkUnreachablePrintSystem(page, binary, token, logFile, agentUrl, sink) {
    const saved = process.env.CUPS_SERVER;
    process.env.CUPS_SERVER = `127.0.0.1:${await freePort()}`;
    let cut;
    try {
        cut = await startAgent(binary, token, `${logFile}.no-cups`);
    } finally {
        if (saved === undefined) delete process.env.CUPS_SERVER;
        else process.env.CUPS_SERVER = saved;
    }
    try {
        await check("an agent without a reachable print system: the page says so", async () => {
            const state = await connect(page, `http://127.0.0.1:${cut.port}`, token);
            expect(state.good, `the page did not connect: ${state.text}`);
            expect(state.text.includes("the print system is not reachable"), `state: ${state.text}`);
            expect(!state.text.includes("No installed printers"), `state: ${state.text}`);
        });
    } finally {
        await cut.stop();
        const state = await connect(page, agentUrl, token);
        expect(state.good, `the page did not connect to the first agent again: ${state.text}`);
        await chooseNetworkPrinter(page, sink.port);
    }
}

// Every failure a cashier can meet here, each read off the page as the cashier would read it.
async function checkFailures(page, agent, agentUrl, token, sink) {
    const closedPort = await freePort();
    // A sale never printed: an already printed one would be answered as a duplicate, whatever the printer.
    await page.click("#new-sale");
    const cases = [
        {
            name: "a wrong token",
            arrange: () => fill(page, "#agent-token", `${token}x`),
            code: "token-refused",
            title: "Wrong print token",
            says: "print token",
        },
        {
            name: "a printer that is not listening",
            arrange: async () => {
                await fill(page, "#agent-token", token);
                await fill(page, "#printer-port", String(closedPort));
            },
            code: "printer-failed",
            title: "The printer did not take the receipt",
            says: "switched on",
        },
        {
            name: "a port number out of range",
            arrange: () => fill(page, "#printer-port", "70000"),
            code: "",
            title: "Check the printer address",
            says: "1 to 65535",
        },
        {
            name: "a stopped agent",
            arrange: async () => {
                await fill(page, "#printer-port", String(sink.port));
                expect(await agent.stop(), "the agent did not stop");
            },
            code: "unreachable",
            title: "Cannot reach the print agent",
            says: "local network access",
        },
    ];
    for (const { name, arrange, code, title, says } of cases) {
        await check(`${name}: the page explains "${title}" in plain words`, async () => {
            await arrange();
            const result = await print(page);
            expectEqual([result.kind, result.code, result.title], ["error", code, title], "result");
            expect(result.text.includes(says), `the explanation does not mention "${says}": ${result.text}`);
            if (code) expect(result.details.startsWith(code), `details do not name the code: ${result.details}`);
        });
    }
    await check("nothing reached the sink from the failed prints", async () => {
        await sleep(300);
        expectEqual(sink.jobs.length, 0, "jobs at the sink");
    });
    await check("Connect to the stopped agent says it cannot be reached", async () => {
        const state = await connect(page, agentUrl, token);
        expect(!state.good && state.text.startsWith("Cannot reach the print agent"), `state: ${state.text}`);
        expect(!state.text.includes("enter its address"), `state: ${state.text}`);
    });
    // The test's agent runs on a port of its own, outside the range the page searches: with the
    // address left empty the page says to enter it. (An agent of this machine in that range would
    // be found instead.)
    await check("Connect without an address, with no agent on the usual ports, says to enter it", async () => {
        let usual = false;
        for (let port = 17777; port < 17797 && !usual; port += 1) {
            usual = await httpGet(port, "/health", {}, 1_000).then(() => true, () => false);
        }
        const state = await connect(page, "", token);
        if (usual) {
            expect(state.good, `an agent answers on a usual port, yet: ${state.text}`);
        } else {
            expect(!state.good && state.text.startsWith("Cannot reach the print agent") &&
                   state.text.includes("enter its address, for example http://127.0.0.1:18000, under Agent address"),
                   `state: ${state.text}`);
        }
    });
}

// The page server is what a developer runs on their machine: it must not hand out the rest of the
// repository.
async function checkPageServer() {
    const cases = [
        ["/", 302],
        ["/examples/till/", 200],
        ["/examples/till/receipt.js", 200],
        ["/clients/js/tavrel-print-agent.js", 200],
        ["/examples/till/node_modules/@point-of-sale/receipt-printer-encoder/dist/receipt-printer-encoder.esm.js", 200],
        ["/examples/till/package.json", 404],
        ["/examples/till/node_modules/@point-of-sale/codepage-encoder/package.json", 404],
        ["/README.md", 404],
        ["/clients/js/../../README.md", 404],
        ["/clients/js/..%2F..%2FREADME.md", 404],
        ["/examples/till/%2e%2e/%2e%2e/README.md", 404],
        ["/examples/till/%E0%A4%A", 404],
    ];
    for (const [route, status] of cases) {
        await check(`the page server answers ${status} for ${route}`, async () => {
            expectEqual((await httpGet(TILL_PORT, route, {})).status, status, "status");
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Main

const owned = { agent: null, browser: null, till: null, sink: null, tempDir: null };
let cleaning = null;

function cleanUp() {
    cleaning ??= (async () => {
        if (owned.browser) await withTimeout(owned.browser.close(), 10_000, `closing ${BROWSER_NAME}`).catch(() => {});
        if (owned.agent) await owned.agent.stop();
        if (owned.till) await withTimeout(owned.till.close(), 5_000, "closing the page server").catch(() => {});
        await owned.sink?.close();
        if (owned.tempDir) fs.rmSync(owned.tempDir, { recursive: true, force: true });
    })();
    return cleaning;
}

async function main() {
    const binary = agentBinary();

    owned.tempDir = fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-till-"));
    const logFile = path.join(owned.tempDir, "agent.log");
    const token = crypto.randomBytes(16).toString("hex");

    owned.sink = await startSink();
    owned.agent = await startAgent(binary, token, logFile);
    const agentUrl = `http://127.0.0.1:${owned.agent.port}`;
    owned.till = await startTillServer({ port: TILL_PORT });
    await checkPageServer();

    owned.browser = await launchBrowser({
        profileDir: path.join(owned.tempDir, "profile"),
        // The page formats local time; giving it Node's time zone makes both sides print the same clock.
        timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone,
    });
    const page = await owned.browser.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    await page.setViewport({ width: 1000, height: 720 });
    const pageErrors = [];
    page.on("pageerror", (error) => {
        const line = oneLine(error);
        // Firefox logs every cross-origin request that fails (here: the page's first look for an
        // agent on the default port, where none runs, and the stopped agent) as a console error,
        // which reaches puppeteer over WebDriver BiDi as a page error. Those are the failures the
        // checks above provoke, not script errors.
        if (!line.startsWith("Cross-Origin Request Blocked:")) pageErrors.push(line);
    });
    // Uncaught errors and rejections, seen by the page itself in either browser.
    await page.evaluateOnNewDocument(() => {
        window.__uncaught = [];
        window.addEventListener("error", (event) => window.__uncaught.push(String(event.message)));
        window.addEventListener("unhandledrejection", (event) => window.__uncaught.push(String(event.reason)));
    });
    await freezeClock(page, SALE_TIME);
    await page.goto(owned.till.url);

    await checkConnecting(page, owned.agent, agentUrl, token);
    await chooseNetworkPrinter(page, owned.sink.port);
    await checkPrinting(page, owned.sink, logFile);
    await checkReadiness(page, owned.sink);
    await checkUnrecorded(page, binary, token, logFile, agentUrl, owned.sink);
    await checkUnreachablePrintSystem(page, binary, token, logFile, agentUrl, owned.sink);
    await checkFailures(page, owned.agent, agentUrl, token, owned.sink);
    await check("the page raised no script errors", async () => {
        expectEqual(pageErrors, [], "page errors");
        expectEqual(await page.evaluate(() => window.__uncaught), [], "uncaught errors seen in the page");
    });
}

await runTest(main, cleanUp, WATCHDOG_MS);
