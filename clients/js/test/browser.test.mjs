// The client in a headless browser (Chromium, or Firefox with TAVREL_BROWSER=firefox): a page on
// http://localhost:3000 loads the module with a plain <script type="module"> and prints through the
// real agent to a TCP printer stand-in.
// Run with TAVREL_AGENT_BINARY set, holding port 3000: node --test test/browser.test.mjs

import assert from "node:assert/strict";
import crypto from "node:crypto";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";

import { BROWSER_NAME, launchBrowser, serveOnLocalhost } from "../../../tests/browser/harness.mjs";
import { Agent, closeServer, listen, startSink, tempDir } from "./support.mjs";

const CLIENT_FILE = fileURLToPath(new URL("../tavrel-print-agent.js", import.meta.url));
const ALLOWED_PORT = 3000;
const ALLOWED_ORIGIN = `http://localhost:${ALLOWED_PORT}`;
// Resolved to the loopback address inside the browser only: a foreign origin whose traffic stays on
// loopback.
const REFUSED_HOST = "refused.test";
const TOKEN = `t-${crypto.randomBytes(8).toString("hex")}`;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const PAGE = `<!DOCTYPE html><html><head><meta charset="utf-8"><title>till</title>
<script type="module">
  import { PrintAgent, PrintAgentError } from "./${path.basename(CLIENT_FILE)}";
  window.tavrel = { PrintAgent, PrintAgentError };
</script></head><body>till</body></html>`;

function pageServer() {
  return http.createServer((request, response) => {
    if (request.url === `/${path.basename(CLIENT_FILE)}`) {
      response.writeHead(200, { "Content-Type": "text/javascript", "Cache-Control": "no-store" });
      response.end(fs.readFileSync(CLIENT_FILE));
    } else {
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8", "Cache-Control": "no-store" });
      response.end(PAGE);
    }
  });
}

const owned = { servers: [], profileDir: null };
let agent;
let sink;
let browser;
let refusedOrigin;

before(async () => {
  owned.servers.push(...(await serveOnLocalhost(pageServer, ALLOWED_PORT)));
  const refusedServer = pageServer();
  owned.servers.push(refusedServer);
  refusedOrigin = `http://${REFUSED_HOST}:${await listen(refusedServer)}`;
  agent = await Agent.start({ token: TOKEN });
  sink = await startSink();
  owned.profileDir = tempDir();
  browser = await launchBrowser({ profileDir: owned.profileDir, foreignHosts: [REFUSED_HOST] });
});

after(async () => {
  await browser?.close();
  await agent?.stop();
  await sink?.close();
  await Promise.all(owned.servers.map(closeServer));
  if (owned.profileDir) fs.rmSync(owned.profileDir, { recursive: true, force: true });
});

async function openTill(origin = ALLOWED_ORIGIN) {
  const page = await browser.newPage();
  page.setDefaultTimeout(30_000);
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => window.tavrel !== undefined);
  return page;
}

// Prints in the page; `data` names how the page makes its bytes, since a Uint8Array made in the
// page is what a till sends.
function printInPage(page, { url = agent.url, token = TOKEN, data = "all256", job = {} } = {}) {
  return page.evaluate(
    async ({ url, token, data, job }) => {
      const { PrintAgent, PrintAgentError } = window.tavrel;
      let bytes;
      if (data === "all256") {
        bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
      } else {
        // 3 MB from a xorshift generator the test repeats in Node.
        bytes = new Uint8Array(3_000_000);
        let state = 2463534242;
        for (let i = 0; i < bytes.length; i += 1) {
          state ^= state << 13;
          state ^= state >>> 17;
          state ^= state << 5;
          bytes[i] = state & 0xff;
        }
      }
      try {
        return { result: await new PrintAgent({ url, token }).print({ ...job, data: bytes }) };
      } catch (error) {
        return {
          error: { isPrintAgentError: error instanceof PrintAgentError, code: error.code, status: error.status,
                   message: error.message, jobId: error.jobId },
        };
      }
    },
    { url, token, data, job },
  );
}

function xorshiftBytes(length) {
  const bytes = Buffer.alloc(length);
  let state = 2463534242;
  for (let i = 0; i < length; i += 1) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    bytes[i] = state & 0xff;
  }
  return bytes;
}

test("a page prints a Uint8Array of all 256 byte values and the printer gets exactly those", async () => {
  const page = await openTill();
  const { result, error } = await printInPage(page, { job: { printer: { ip: "127.0.0.1", port: sink.port } } });
  assert.equal(error, undefined);
  assert.equal(result.transport, "tcp");
  assert.equal(result.bytes, 256);
  assert.equal(result.duplicate, false);
  assert.match(result.jobId, UUID);
  assert.deepEqual(await sink.nextJob(), Buffer.from(Array.from({ length: 256 }, (_, i) => i)));
  await page.close();
});

test("3 MB printed from a page arrive exactly, with and without the browser's own Base64", async (t) => {
  const page = await openTill();
  const expected = xorshiftBytes(3_000_000);
  const hasBuiltIn = await page.evaluate(() => typeof Uint8Array.prototype.toBase64 === "function");
  t.diagnostic(`Uint8Array.prototype.toBase64 in this ${BROWSER_NAME}: ${hasBuiltIn}`);
  for (const builtIn of [true, false]) {
    if (!builtIn) await page.evaluate(() => delete Uint8Array.prototype.toBase64);
    const { result, error } = await printInPage(page, { data: "3MB", job: { printer: { ip: "127.0.0.1", port: sink.port } } });
    assert.equal(error, undefined);
    assert.equal(result.bytes, expected.length);
    assert.ok((await sink.nextJob()).equals(expected), `the sink got other bytes (built-in Base64: ${builtIn})`);
  }
  await page.close();
});

// Needs an agent that knows job ids.
test("the same job id printed twice from a page gives one job at the printer", async () => {
  const page = await openTill();
  const job = { printer: { ip: "127.0.0.1", port: sink.port }, jobId: `till-1:${crypto.randomUUID()}` };
  const first = await printInPage(page, { job });
  const second = await printInPage(page, { job });
  assert.deepEqual(first, { result: { transport: "tcp", bytes: 256, duplicate: false, jobId: job.jobId } });
  assert.deepEqual(second, { result: { transport: "tcp", bytes: 256, duplicate: true, jobId: job.jobId } });
  await sink.nextJob();
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(sink.jobs.length, 0, "the job was printed twice");
  assert.equal(agent.logLines(`skipped duplicate job ${job.jobId} from ${ALLOWED_ORIGIN}`).length, 1);
  await page.close();
});

test("a wrong token gives token-refused", async () => {
  const page = await openTill();
  const { error } = await printInPage(page, { token: `${TOKEN}x`, job: { printer: { ip: "127.0.0.1", port: sink.port } } });
  assert.deepEqual({ ...error, jobId: undefined }, {
    isPrintAgentError: true, code: "token-refused", status: 401, message: "Missing or invalid print token.",
    jobId: undefined });
  assert.match(error.jobId, UUID);
  await page.close();
});

test("a page from an origin the agent refuses gives origin-refused, without retrying", async () => {
  const page = await openTill(refusedOrigin);
  const { error } = await printInPage(page, { job: { printer: { ip: "127.0.0.1", port: sink.port } } });
  assert.equal(error.isPrintAgentError, true);
  assert.equal(error.code, "origin-refused");
  assert.equal(error.status, undefined);
  assert.match(error.message, new RegExp(`--allow-origin ${refusedOrigin.replaceAll(".", "\\.")}`));
  assert.equal(agent.logLines(`blocked preflight from disallowed origin ${refusedOrigin}`).length, 1);
  await page.close();
});

test("a stopped agent gives unreachable, naming both causes", async () => {
  const page = await openTill();
  await agent.stop();
  const { error } = await printInPage(page, { job: { printer: { ip: "127.0.0.1", port: sink.port }, retries: 1 } });
  assert.equal(error.isPrintAgentError, true);
  assert.equal(error.code, "unreachable");
  assert.equal(error.status, undefined);
  assert.match(error.message, /not running/);
  assert.match(error.message, /Local Network Access/);
  await page.close();
});
