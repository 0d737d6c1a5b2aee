// The client in Node against the real agent, a TCP printer stand-in and servers that fail the way
// networks do. Run with TAVREL_AGENT_BINARY set: node --test test/client.test.mjs

import assert from "node:assert/strict";
import crypto from "node:crypto";
import http from "node:http";
import net from "node:net";
import { after, before, describe, test } from "node:test";

import { PrintAgent, PrintAgentError } from "../tavrel-print-agent.js";
import {
  Agent,
  closeServer,
  freePort,
  holdAgentMemory,
  listen,
  startDroppingServer,
  startLossyProxy,
  startSilentServer,
  startSink,
  waitUntil,
} from "./support.mjs";

const TOKEN = `t-${crypto.randomBytes(8).toString("hex")}`;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let agent;
let sink;
let client;

before(async () => {
  agent = await Agent.start({ token: TOKEN });
  sink = await startSink();
  client = new PrintAgent({ url: agent.url, token: TOKEN });
});

after(async () => {
  await agent?.stop();
  await sink?.close();
});

async function printError(promise) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof PrintAgentError, `not a PrintAgentError: ${error}`);
    return error;
  }
  assert.fail("the print succeeded");
}

// A client that found this session's agent on `port`, which has stopped since.
async function clientThatFoundAStoppedAgent(port) {
  const first = await Agent.start({ token: TOKEN, port });
  const finder = new PrintAgent({ token: TOKEN, firstPort: port });
  try {
    assert.equal((await finder.health()).port, port);
  } finally {
    await first.stop();
  }
  return finder;
}

function sinkPrinter() {
  return { ip: "127.0.0.1", port: sink.port };
}

describe("reading the agent", () => {
  test("health() gives the agent's /health object", async () => {
    const health = await client.health();
    assert.equal(health.ok, true);
    assert.equal(health.name, "tavrel-print-agent");
    assert.equal(health.tokenRequired, true);
  });

  test("printers() gives the names of the installed printers", async () => {
    const printers = await client.printers();
    assert.ok(Array.isArray(printers) && printers.every((name) => typeof name === "string"), String(printers));
  });

  test("a trailing slash on the address is fine", async () => {
    const health = await new PrintAgent({ url: `${agent.url}/`, token: TOKEN }).health();
    assert.equal(health.ok, true);
  });
});

describe("printing each kind of data", () => {
  const all256 = Uint8Array.from({ length: 256 }, (_, i) => i);
  const framed = new Uint8Array(300).fill(7);
  framed.set(all256, 20);
  const cases = [
    { name: "a Uint8Array", data: all256, expected: all256 },
    { name: "an ArrayBuffer", data: all256.slice().buffer, expected: all256 },
    { name: "a view into a larger buffer", data: framed.subarray(20, 276), expected: all256 },
    { name: "a Node Buffer", data: Buffer.from(all256), expected: all256 },
    { name: "an array of numbers", data: Array.from(all256), expected: all256 },
    { name: "a Latin-1 string", data: String.fromCharCode(...all256), expected: all256 },
    { name: "an ESC/POS text", data: "\x1b@Total  12,50\n\x1dV\x00", expected: Buffer.from("\x1b@Total  12,50\n\x1dV\x00", "latin1") },
  ];
  for (const { name, data, expected } of cases) {
    test(`${name} reaches the printer byte for byte`, async () => {
      const result = await client.print({ printer: sinkPrinter(), data, docName: name });
      assert.deepEqual(
        { transport: result.transport, bytes: result.bytes, duplicate: result.duplicate },
        { transport: "tcp", bytes: expected.length, duplicate: false },
      );
      assert.match(result.jobId, UUID);
      assert.deepEqual(await sink.nextJob(), Buffer.from(expected));
    });
  }

  test("3 MB of random bytes (near the largest job) reach the printer byte for byte", async () => {
    const data = crypto.randomBytes(3_000_000);
    const result = await client.print({ printer: sinkPrinter(), data: new Uint8Array(data) });
    assert.equal(result.bytes, data.length);
    assert.ok((await sink.nextJob()).equals(data), "the sink got other bytes");
  });

  test("each print without a job id gets a fresh one", async () => {
    const first = await client.print({ printer: sinkPrinter(), data: "a" });
    const second = await client.print({ printer: sinkPrinter(), data: "a" });
    await sink.nextJob();
    await sink.nextJob();
    assert.notEqual(first.jobId, second.jobId);
  });
});

describe("errors", () => {
  test("data that is not bytes is a bad job, found before anything is sent", async () => {
    const cases = [
      { data: [1, 256], says: /256 at position 1/ },
      { data: [1, 2.5], says: /2\.5 at position 1/ },
      { data: ["1"], says: /"1" at position 0/ },
      { data: "Total 12 €", says: /"€" at position 9/ },
      { data: { length: 3 }, says: /must be a Uint8Array/ },
    ];
    for (const { data, says } of cases) {
      const error = await printError(client.print({ printer: sinkPrinter(), data }));
      assert.equal(error.code, "bad-job");
      assert.equal(error.status, undefined);
      assert.match(error.message, says);
      assert.match(error.jobId, UUID);
    }
    for (const job of [{ data: "x", jobId: 42 }, { data: "x", docName: 10n }]) {
      const error = await printError(client.print({ printer: sinkPrinter(), ...job }));
      assert.equal(error.code, "bad-job");
    }
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.equal(sink.jobs.length, 0, "a bad job reached the printer");
  });

  test("the agent's 400 is a bad job with its own message", async () => {
    const error = await printError(client.print({ printer: sinkPrinter(), data: new Uint8Array(0) }));
    assert.deepEqual([error.code, error.status, error.message], ["bad-job", 400, "No print data was supplied."]);
  });

  test("a wrong or missing token is token-refused, for every call", async () => {
    for (const token of [`${TOKEN}x`, undefined]) {
      const refused = new PrintAgent({ url: agent.url, token });
      for (const call of [() => refused.health(), () => refused.printers(),
                          () => refused.print({ printer: sinkPrinter(), data: "x" })]) {
        const error = await printError(call());
        assert.deepEqual([error.code, error.status, error.message],
                         ["token-refused", 401, "Missing or invalid print token."]);
      }
    }
  });

  test("a printer that cannot be reached is printer-failed with the agent's message, not retried", async () => {
    const port = await freePort();
    const error = await printError(client.print({ printer: { ip: "127.0.0.1", port }, data: "x", docName: "nobody home" }));
    assert.equal(error.code, "printer-failed");
    assert.equal(error.status, 502);
    assert.match(error.message, new RegExp(`^Could not connect to 127\\.0\\.0\\.1:${port}`));
    assert.equal(agent.logLines(`print failed (127.0.0.1:${port})`).length, 1);

    const noTarget = await printError(client.print({ printer: {}, data: "x" }));
    assert.deepEqual([noTarget.code, noTarget.status, noTarget.message], [
      "printer-failed", 502, "No IP address and no Windows printer name were supplied for this printer."]);
  });

  test("a full agent is busy with its own message, not retried", async () => {
    // 40 held bodies of 4 MiB fill the agent's memory for large requests; the 41st is refused,
    // which shows the budget is full.
    const held = await holdAgentMemory(agent.port, 41, TOKEN);
    try {
      await waitUntil(() => agent.logLines("refused a request of 4194304 bytes").length === 1, 10_000,
                      "the agent to refuse the 41st large request");
      const error = await printError(client.print({ printer: sinkPrinter(), data: "x" }));
      assert.deepEqual([error.code, error.status, error.message], [
        "busy", 503, "The agent is busy with other large print jobs; try again in a moment."]);
      // The refusal's line goes to the log beside the answer, not before it.
      await waitUntil(() => agent.logLines("refused a request of").length === 2, 10_000,
                      "the agent to log the refused print");
    } finally {
      held.release();
    }
  });

  test("a stopped agent is unreachable, and the message names both causes", async () => {
    const stopped = await Agent.start({ token: TOKEN });
    await stopped.stop();
    const error = await printError(new PrintAgent({ url: stopped.url, token: TOKEN }).print({
      printer: sinkPrinter(), data: "x", retries: 1 }));
    assert.equal(error.code, "unreachable");
    assert.equal(error.status, undefined);
    assert.match(error.message, /not running/);
    assert.match(error.message, /Local Network Access/);
    const health = await printError(new PrintAgent({ url: stopped.url }).health());
    assert.equal(health.code, "unreachable");
  });

  test("something else on the port is unreachable, with its status", async () => {
    const other = http.createServer((request, response) => response.writeHead(200).end("<html>hello</html>"));
    const port = await listen(other);
    try {
      const error = await printError(new PrintAgent({ url: `http://127.0.0.1:${port}` }).print({
        printer: sinkPrinter(), data: "x" }));
      assert.deepEqual([error.code, error.status], ["unreachable", 200]);
      assert.match(error.message, /Something other than the print agent/);
    } finally {
      await closeServer(other);
    }
  });
});

describe("retries happen only when no answer came back, with one job id", () => {
  test("a silent server: every attempt times out, then timeout", async () => {
    const silent = await startSilentServer();
    try {
      for (const { retries, attempts } of [{ retries: 2, attempts: 3 }, { retries: 0, attempts: 1 }]) {
        silent.requests.length = 0;
        const error = await printError(new PrintAgent({ url: silent.url, timeoutMs: 300 }).print({
          printer: sinkPrinter(), data: "x", retries }));
        assert.equal(error.code, "timeout");
        assert.equal(error.status, undefined);
        assert.match(error.message, /did not answer within 0\.3 s/);
        const posts = silent.requests.filter((request) => request.method === "POST");
        assert.equal(posts.length, attempts);
        const ids = new Set(posts.map((request) => JSON.parse(request.body).jobId));
        assert.deepEqual([...ids], [error.jobId]);
      }
    } finally {
      await silent.close();
    }
  });

  test("a connection dropped before the answer is retried with the caller's job id", async () => {
    const dropping = await startDroppingServer();
    try {
      const error = await printError(new PrintAgent({ url: dropping.url }).print({
        printer: sinkPrinter(), data: "x", jobId: "sale-1042" }));
      assert.equal(error.code, "unreachable");
      assert.equal(error.jobId, "sale-1042");
      const posts = dropping.requests.filter((request) => request.method === "POST");
      assert.deepEqual(posts.map((request) => JSON.parse(request.body).jobId), ["sale-1042", "sale-1042", "sale-1042"]);
    } finally {
      await dropping.close();
    }
  });
});

// These need an agent that knows job ids.
describe("job ids", () => {
  test("an answer lost after printing: the retry answers duplicate and the printer gets one job", async () => {
    const proxy = await startLossyProxy(agent.port);
    try {
      const result = await new PrintAgent({ url: proxy.url, token: TOKEN }).print({
        printer: sinkPrinter(), data: "receipt 1043", docName: "Order 1043" });
      assert.deepEqual({ ...result, jobId: undefined },
                       { transport: "tcp", bytes: 12, duplicate: true, jobId: undefined });
      assert.deepEqual(await sink.nextJob(), Buffer.from("receipt 1043"));
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(sink.jobs.length, 0, "the receipt was printed twice");
      assert.equal(agent.logLines(`skipped duplicate job ${result.jobId} (no origin)`).length, 1);
    } finally {
      await proxy.close();
    }
  });

  test("the same job id twice prints once; the second answer is the first with duplicate", async () => {
    const jobId = `sale:${crypto.randomUUID()}`;
    const first = await client.print({ printer: sinkPrinter(), data: "once", jobId, docName: "Order 7" });
    const second = await client.print({ printer: sinkPrinter(), data: "once", jobId, docName: "Order 7" });
    assert.deepEqual(first, { transport: "tcp", bytes: 4, duplicate: false, jobId });
    assert.deepEqual(second, { transport: "tcp", bytes: 4, duplicate: true, jobId });
    assert.deepEqual(await sink.nextJob(), Buffer.from("once"));
    await new Promise((resolve) => setTimeout(resolve, 300));
    assert.equal(sink.jobs.length, 0, "the job was printed twice");
    assert.equal(agent.logLines(`printed 4 bytes via tcp -> 127.0.0.1:${sink.port} (Order 7) [job ${jobId}]`).length, 1);
  });

  test("a failed print leaves no trace: the same job id prints once the printer is back", async () => {
    const port = await freePort();
    const jobId = crypto.randomUUID();
    const failed = await printError(client.print({ printer: { ip: "127.0.0.1", port }, data: "again", jobId }));
    assert.equal(failed.code, "printer-failed");
    const back = await startSink(port);
    try {
      const result = await client.print({ printer: { ip: "127.0.0.1", port }, data: "again", jobId });
      assert.deepEqual(result, { transport: "tcp", bytes: 5, duplicate: false, jobId });
      assert.deepEqual(await back.nextJob(), Buffer.from("again"));
    } finally {
      await back.close();
    }
  });

  test("an id the agent cannot save still prints, and the result says that it was not recorded", async () => {
    // A journal below a file: the agent can neither create nor write it.
    const unsaved = await Agent.start({ journal: "/dev/null/job-ids.journal" });
    try {
      const reason = "the job-id journal cannot be opened for writing (cannot create the folder /dev/null)";
      const jobId = `sale-${crypto.randomUUID()}`;
      const result = await new PrintAgent({ url: unsaved.url }).print({ printer: sinkPrinter(), data: "kept", jobId });
      assert.deepEqual(result, {
        transport: "tcp", bytes: 4, duplicate: false, jobId, idRecorded: false, idNotRecordedReason: reason });
      assert.deepEqual(await sink.nextJob(), Buffer.from("kept"));
      const health = await new PrintAgent({ url: unsaved.url }).health();
      assert.deepEqual([health.jobIdsSaved, health.jobIdsNotSavedReason], [false, reason]);
      // An agent that saves its ids says nothing of the kind.
      const saved = await client.print({ printer: sinkPrinter(), data: "safe", jobId });
      assert.deepEqual(saved, { transport: "tcp", bytes: 4, duplicate: false, jobId });
      assert.deepEqual(await sink.nextJob(), Buffer.from("safe"));
    } finally {
      await unsaved.stop();
    }
  });

  test("a job id the agent does not take is a bad job with its message", async () => {
    for (const jobId of ["", "has space", "x".repeat(65), "ünicode"]) {
      const error = await printError(client.print({ printer: sinkPrinter(), data: "x", jobId }));
      assert.deepEqual([error.code, error.status, error.message], [
        "bad-job", 400, "Invalid jobId: use 1 to 64 letters, digits, '-', '_', '.' or ':'."], jobId);
    }
  });

  test("an agent killed after the printer had the receipt: the same job id after its restart is maybe-printed", async () => {
    // A printer that takes the bytes and keeps the connection, and ends the agent once it has them.
    let victim = await Agent.start({ token: TOKEN });
    const received = [];
    const printer = net.createServer((socket) => {
      socket.on("data", (chunk) => {
        received.push(chunk);
        victim.child.kill("SIGKILL");
      });
      socket.on("error", () => {});
    });
    const printerPort = await listen(printer);
    try {
      const job = { printer: { ip: "127.0.0.1", port: printerPort }, data: "sale 77", jobId: "sale-77", retries: 0 };
      const lost = await printError(new PrintAgent({ url: victim.url, token: TOKEN }).print(job));
      assert.equal(lost.code, "unreachable");
      assert.equal(Buffer.concat(received).toString(), "sale 77");
      await victim.exitPromise;

      victim = await Agent.start({ token: TOKEN, port: victim.port, logFile: victim.logFile });
      const error = await printError(new PrintAgent({ url: victim.url, token: TOKEN }).print({ ...job, printer: sinkPrinter() }));
      assert.deepEqual({ code: error.code, status: error.status, maybePrinted: error.maybePrinted, jobId: error.jobId, message: error.message }, {
        code: "maybe-printed", status: 409, maybePrinted: true, jobId: "sale-77",
        message: "This receipt may already have printed before the agent restarted. Check the printer; print it again with a new job id if it did not." });
      await new Promise((resolve) => setTimeout(resolve, 300));
      assert.equal(sink.jobs.length, 0, "the receipt was printed again");
      const other = await printError(client.print({ printer: "No Such Printer 77", data: "x", retries: 0 }));
      assert.equal(other.maybePrinted, undefined);
    } finally {
      await victim.stop();
      await closeServer(printer);
    }
  });
});

describe("finding this session's agent when no url is given", () => {
  const OTHER_SESSION = JSON.stringify({
    ok: false,
    error: "This print agent belongs to another user's session.",
    otherSession: true,
  });

  // `count` consecutive free ports, held by nothing when this returns.
  async function freeRange(count) {
    for (let attempt = 0; attempt < 50; attempt += 1) {
      const base = 30000 + Math.floor(Math.random() * 20000);
      const servers = [];
      try {
        for (let i = 0; i < count; i += 1) {
          const server = net.createServer();
          await listen(server, base + i);
          servers.push(server);
        }
        return base;
      } catch {
        // one of them is taken: another base
      } finally {
        await Promise.all(servers.map((server) => closeServer(server)));
      }
    }
    throw new Error("no free range of ports");
  }

  // Another user's agent as a page sees it: 403 with otherSession, readable by the page. Records
  // the route of each request (a discovery's /health carries a fresh challenge in its query).
  // With `agentPort`, it names that port as this session's agent's, as an agent does that can tell.
  async function otherSessionAgent(port, agentPort) {
    const requests = [];
    const server = http.createServer((request, response) => {
      requests.push(request.url.split("?")[0]);
      response.writeHead(403, {
        "Content-Type": "application/json; charset=utf-8",
        "Access-Control-Allow-Origin": "*",
        Connection: "close",
      });
      response.end(agentPort === undefined ? OTHER_SESSION : JSON.stringify({ ...JSON.parse(OTHER_SESSION), agentPort }));
    });
    await listen(server, port);
    return { requests, close: () => closeServer(server) };
  }

  // Accepts connections and never answers.
  async function silentServer(port) {
    const sockets = new Set();
    const server = net.createServer((socket) => {
      sockets.add(socket);
      socket.on("close", () => sockets.delete(socket));
    });
    await listen(server, port);
    return {
      close() {
        for (const socket of sockets) socket.destroy();
        return closeServer(server);
      },
    };
  }

  test("skips closed ports and other sessions' agents, and keeps the first that answers", async () => {
    const base = await freeRange(6);
    const others = [await otherSessionAgent(base), await otherSessionAgent(base + 2)];
    const own = await Agent.start({ token: TOKEN, port: base + 3 });
    const later = await Agent.start({ token: TOKEN, port: base + 5 });
    try {
      const found = new PrintAgent({ token: TOKEN, firstPort: base, portCount: 6 });
      assert.equal(found.found, false);
      assert.equal(await found.findAgent(), `http://127.0.0.1:${base + 3}`);
      assert.equal(found.url, `http://127.0.0.1:${base + 3}`);
      assert.equal(found.found, true);
      const health = await found.health();
      assert.equal(health.port, base + 3);
      const result = await found.print({ printer: sinkPrinter(), data: "own session" });
      assert.equal(result.bytes, 11);
      assert.deepEqual(await sink.nextJob(), Buffer.from("own session"));
      // Each other session's agent was asked once, for /health only, and never sent the job.
      assert.deepEqual(others.map((other) => other.requests), [["/health"], ["/health"]]);
      assert.equal(later.logLines("printed").length, 0);
    } finally {
      await Promise.all([...others.map((other) => other.close()), own.stop(), later.stop()]);
    }
  });

  test("requests find the agent by themselves, and a port that never answers costs one short wait", async () => {
    const base = await freeRange(2);
    const silent = await silentServer(base);
    const own = await Agent.start({ token: TOKEN, port: base + 1 });
    try {
      const found = new PrintAgent({ token: TOKEN, firstPort: base });
      const started = Date.now();
      const health = await found.health();
      assert.equal(health.port, base + 1);
      assert.ok(Date.now() - started < 3000, `took ${Date.now() - started} ms`);
      assert.equal(found.url, `http://127.0.0.1:${base + 1}`);
    } finally {
      await Promise.all([silent.close(), own.stop()]);
    }
  });

  test("with no agent of this session: the first port's answer, and a later call looks again", async () => {
    const base = await freeRange(3);
    const finder = new PrintAgent({ token: TOKEN, firstPort: base, portCount: 3, timeoutMs: 2000 });
    const nothing = await printError(finder.health());
    assert.equal(nothing.code, "unreachable");
    assert.equal(finder.url, `http://127.0.0.1:${base}`);
    assert.equal(finder.found, false);

    const other = await otherSessionAgent(base);
    try {
      const refused = await printError(finder.print({ printer: sinkPrinter(), data: "x", retries: 0 }));
      assert.deepEqual([refused.code, refused.status, refused.message],
        ["other-session", 403, "This print agent belongs to another user's session."]);
      const own = await Agent.start({ token: TOKEN, port: base + 2 });
      try {
        assert.equal((await finder.health()).port, base + 2);
        assert.equal(finder.url, `http://127.0.0.1:${base + 2}`);
      } finally {
        await own.stop();
      }
      // The found agent went away: the next request looks again instead of giving up on it.
      const gone = await printError(finder.health());
      assert.equal(gone.code, "unreachable");
      assert.equal(finder.found, false);
    } finally {
      await other.close();
    }
  });

  test("a found agent's port now held by another user's agent: one more look, and the job prints on the new port", async () => {
    const base = await freeRange(2);
    const finder = await clientThatFoundAStoppedAgent(base);
    // This session's agent came back on the next port; another user's agent holds the old one.
    const other = await otherSessionAgent(base);
    const moved = await Agent.start({ token: TOKEN, port: base + 1 });
    try {
      const result = await finder.print({ printer: sinkPrinter(), data: "moved on", jobId: "moved-1" });
      assert.deepEqual([result.bytes, result.duplicate, result.jobId], [8, false, "moved-1"]);
      assert.deepEqual(await sink.nextJob(), Buffer.from("moved on"));
      assert.equal(finder.url, `http://127.0.0.1:${base + 1}`);
      assert.equal(finder.found, true);
      // The other agent got the job once (and refused it) and one question while looking.
      assert.deepEqual(other.requests, ["/print", "/health"]);
    } finally {
      await moved.stop();
    }
    // With no agent of this session left, another user's refusal is the answer: one look, no loop.
    finder.found = true;
    finder.url = `http://127.0.0.1:${base}`;
    const refused = await printError(finder.print({ printer: sinkPrinter(), data: "x", retries: 0 }));
    assert.deepEqual([refused.code, refused.status], ["other-session", 403]);
    assert.deepEqual(other.requests, ["/print", "/health", "/print", "/health"]);
    assert.equal(finder.found, false);
    await other.close();
  });

  test("with a token, only an agent that proves it knows the token is kept, and the token is never sent while looking", async () => {
    const base = await freeRange(3);
    // Something of another user on the first port that answers like an agent of this session.
    const seen = [];
    const impostor = http.createServer((request, response) => {
      seen.push({ url: request.url, token: request.headers["x-tavrel-print-token"] });
      response.writeHead(200, { "Content-Type": "application/json; charset=utf-8", "Access-Control-Allow-Origin": "*" });
      response.end(JSON.stringify({ ok: true, name: "tavrel-print-agent", tokenRequired: true, port: base, proof: "00".repeat(32) }));
    });
    await listen(impostor, base);
    // A real agent with another token cannot prove this one either.
    const otherToken = await Agent.start({ token: `${TOKEN}-other`, port: base + 1 });
    const own = await Agent.start({ token: TOKEN, port: base + 2 });
    try {
      const finder = new PrintAgent({ token: TOKEN, firstPort: base });
      assert.equal(await finder.findAgent(), `http://127.0.0.1:${base + 2}`);
      const result = await finder.print({ printer: sinkPrinter(), data: "proved" });
      assert.equal(result.bytes, 6);
      assert.deepEqual(await sink.nextJob(), Buffer.from("proved"));
      assert.equal(seen.length, 1);
      assert.match(seen[0].url, /^\/health\?challenge=[0-9a-f]{32}$/);
      assert.equal(seen[0].token, undefined);
      assert.equal(otherToken.logLines("printed").length, 0);
      // Each look sends a fresh challenge.
      finder.found = false;
      await finder.findAgent();
      assert.equal(seen.length, 2);
      assert.notEqual(seen[1].url, seen[0].url);
    } finally {
      await Promise.all([closeServer(impostor), otherToken.stop(), own.stop()]);
    }
  });

  test("another user's agent that names this session's agent's port: found with two requests", async () => {
    const base = await freeRange(61);
    const first = await otherSessionAgent(base, base + 60);
    // Other users' agents between them that the search must never need to ask.
    const between = [await otherSessionAgent(base + 1), await otherSessionAgent(base + 2)];
    const own = await Agent.start({ token: TOKEN, port: base + 60 });
    try {
      const finder = new PrintAgent({ token: TOKEN, firstPort: base });
      assert.equal(await finder.findAgent(), `http://127.0.0.1:${base + 60}`);
      assert.deepEqual(first.requests, ["/health"]);
      assert.deepEqual(between.map((other) => other.requests), [[], []]);
      const result = await finder.print({ printer: sinkPrinter(), data: "two requests" });
      assert.equal(result.bytes, 12);
      assert.deepEqual(await sink.nextJob(), Buffer.from("two requests"));
      assert.deepEqual(first.requests, ["/health"]);
    } finally {
      await Promise.all([first.close(), ...between.map((other) => other.close()), own.stop()]);
    }
  });

  test("a named port is only a hint: an impostor there gets no token, and a port outside the range or no port is not followed", async () => {
    const base = await freeRange(5);
    // Something of another user that answers like an agent of this session, without the proof.
    const seen = [];
    const impostor = http.createServer((request, response) => {
      seen.push({ url: request.url, token: request.headers["x-tavrel-print-token"] });
      response.writeHead(200, { "Content-Type": "application/json; charset=utf-8", "Access-Control-Allow-Origin": "*" });
      response.end(JSON.stringify({ ok: true, name: "tavrel-print-agent", tokenRequired: true, port: base + 4, proof: "00".repeat(32) }));
    });
    await listen(impostor, base + 4);
    const own = await Agent.start({ token: TOKEN, port: base + 2 });
    try {
      for (const named of [base + 4, base + 5, base - 1, "17778", 1.5, null]) {
        const first = await otherSessionAgent(base, named);
        try {
          seen.length = 0;
          const finder = new PrintAgent({ token: TOKEN, firstPort: base, portCount: 5 });
          assert.equal(await finder.findAgent(), `http://127.0.0.1:${base + 2}`, `named ${named}`);
          // The impostor was asked only because it was named, with a challenge and no token.
          assert.deepEqual(seen.map((request) => request.token), named === base + 4 ? [undefined] : [], `named ${named}`);
          assert.deepEqual(first.requests, ["/health"], `named ${named}`);
          const result = await finder.print({ printer: sinkPrinter(), data: "hinted" });
          assert.equal(result.bytes, 6);
          assert.deepEqual(await sink.nextJob(), Buffer.from("hinted"));
          assert.equal(seen.filter((request) => request.token !== undefined).length, 0);
        } finally {
          await first.close();
        }
      }
    } finally {
      await Promise.all([closeServer(impostor), own.stop()]);
    }
  });

  test("a found agent's port now held by another user's agent that names the new port: the job goes there without a search", async () => {
    const base = await freeRange(40);
    const finder = await clientThatFoundAStoppedAgent(base);
    const other = await otherSessionAgent(base, base + 39);
    const between = await otherSessionAgent(base + 1);
    const moved = await Agent.start({ token: TOKEN, port: base + 39 });
    try {
      const result = await finder.print({ printer: sinkPrinter(), data: "named", jobId: "named-1" });
      assert.deepEqual([result.bytes, result.duplicate, result.jobId], [5, false, "named-1"]);
      assert.deepEqual(await sink.nextJob(), Buffer.from("named"));
      assert.equal(finder.url, `http://127.0.0.1:${base + 39}`);
      // The refusal of the job named the port: nobody else was asked.
      assert.deepEqual(other.requests, ["/print"]);
      assert.deepEqual(between.requests, []);
    } finally {
      await Promise.all([other.close(), between.close(), moved.stop()]);
    }
  });

  test("a given url is used as it is, without looking elsewhere", async () => {
    const given = new PrintAgent({ url: agent.url, token: TOKEN, firstPort: 1 });
    assert.equal(given.found, true);
    assert.equal(await given.findAgent(), agent.url);
  });
});

describe("printer status and the ready check", () => {
  const REQUESTS = Buffer.from([0x10, 4, 1, 0x10, 4, 2, 0x10, 4, 4]);
  // A printer that does not answer the first request is asked nothing more.
  const FIRST_REQUEST = REQUESTS.subarray(0, 3);

  test("printerStatus() gives what a network printer says in each state, and prints nothing", async () => {
    const cases = [
      ["ready", { ready: true, reasons: [], source: "printer" }],
      ["paper-low", { ready: true, reasons: ["paper-low"], source: "printer" }],
      ["paper-out", { ready: false, reasons: ["paper-out"], source: "printer" }],
      ["cover-open", { ready: false, reasons: ["cover-open"], source: "printer" }],
      [undefined, { ready: null, reasons: [], source: "printer" }],
    ];
    for (const [state, expected] of cases) {
      const printer = await startSink(0, { state });
      try {
        assert.deepEqual(await client.printerStatus({ ip: "127.0.0.1", port: printer.port }), expected, state);
        assert.deepEqual(await printer.nextJob(), expected.ready === null ? FIRST_REQUEST : REQUESTS, state);
      } finally {
        await printer.close();
      }
    }
  });

  test("printerStatus() of a printer that cannot be reached is printer-failed with the agent's message", async () => {
    const port = await freePort();
    const error = await printError(client.printerStatus({ ip: "127.0.0.1", port }));
    assert.equal(error.code, "printer-failed");
    assert.match(error.message, new RegExp(`^Could not connect to 127\\.0\\.0\\.1:${port}: `));
  });

  test("checkStatus: a printer out of paper is printer-not-ready with its status; the same job id prints once it is ready", async () => {
    const printer = await startSink(0, { state: "paper-out" });
    try {
      const jobId = crypto.randomUUID();
      const job = { printer: { ip: "127.0.0.1", port: printer.port }, data: "sale", jobId, checkStatus: true };
      const error = await printError(client.print(job));
      assert.equal(error.code, "printer-not-ready");
      assert.equal(error.status, 409);
      assert.equal(error.jobId, jobId);
      assert.equal(error.message,
        `The printer 127.0.0.1:${printer.port} is not ready: out of paper. Load paper, then print again.`);
      assert.deepEqual(error.printerStatus, { ready: false, reasons: ["paper-out"], source: "printer" });
      assert.deepEqual(await printer.nextJob(), REQUESTS, "no byte of the job reached the printer");

      printer.state = "ready";
      const result = await client.print(job);
      assert.deepEqual(result, {
        transport: "tcp", bytes: 4, duplicate: false, jobId,
        printerStatus: { ready: true, reasons: [], source: "printer" },
      });
      assert.deepEqual(await printer.nextJob(), Buffer.concat([REQUESTS, Buffer.from("sale"), REQUESTS]));
    } finally {
      await printer.close();
    }
  });

  test("checkStatus on a printer that does not report prints, with printerStatus null", async () => {
    const result = await client.print({ printer: sinkPrinter(), data: "plain", checkStatus: true });
    assert.equal(result.printerStatus, null);
    assert.deepEqual(await sink.nextJob(), Buffer.concat([FIRST_REQUEST, Buffer.from("plain")]));
  });
});
