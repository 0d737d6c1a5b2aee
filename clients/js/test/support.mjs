// Real loopback parts for the client tests: the agent process, a raw TCP printer stand-in, and
// servers that misbehave the way a network can.

import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";

import { closeServer, freePort, listen, sleep, waitUntil } from "../../../tests/browser/harness.mjs";

// The loopback plumbing and the printer stand-in are the browser tests' own.
export { closeServer, freePort, listen, sleep, startSink, waitUntil } from "../../../tests/browser/harness.mjs";

export function agentBinary() {
  const binary = process.env.TAVREL_AGENT_BINARY;
  if (!binary) throw new Error("set TAVREL_AGENT_BINARY to the path of tavrel-print-agent");
  fs.accessSync(binary, fs.constants.X_OK);
  return binary;
}

export function tempDir() {
  return fs.mkdtempSync(path.join(os.tmpdir(), "tavrel-jsclient-"));
}

function healthAnswers(port) {
  return new Promise((resolve) => {
    const request = http.get({ host: "127.0.0.1", port, path: "/health", timeout: 1000 }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode === 200 || response.statusCode === 401));
    });
    request.on("timeout", () => request.destroy());
    request.on("error", () => resolve(false));
  });
}

export class Agent {
  // The same `logFile` again is the same agent restarted: its job-id journal lies beside the log
  // unless `journal` names another file.
  static async start({ token, port, logFile = path.join(tempDir(), "agent.log"), journal } = {}) {
    const binary = agentBinary();
    let lastProblem = "";
    // The probed port may be taken before the agent binds it; a fresh one is tried then.
    for (let attempt = 0; attempt < 3; attempt += 1) {
      const agent = new Agent(binary, port ?? (await freePort()), token, logFile, journal);
      try {
        await waitUntil(async () => {
          if (agent.exited) throw new Error(`agent exited early: ${agent.output}`);
          return healthAnswers(agent.port);
        }, 10_000, `the agent on port ${agent.port}`);
        return agent;
      } catch (error) {
        lastProblem = error.message;
        await agent.stop();
      }
    }
    throw new Error(`could not start the agent: ${lastProblem}`);
  }

  constructor(binary, port, token, logFile, journal = `${logFile}.journal`) {
    this.port = port;
    this.url = `http://127.0.0.1:${port}`;
    this.logFile = logFile;
    this.output = "";
    this.exited = null;
    // The job-id journal beside the log, never in the user's own state folder.
    const args = ["--port", String(port), "--log", logFile, "--journal", journal, "--quiet"];
    if (token !== undefined) args.push("--token", token);
    this.child = spawn(binary, args, { stdio: ["ignore", "pipe", "pipe"] });
    const keep = (chunk) => (this.output = (this.output + chunk).slice(-4000));
    this.child.stdout.on("data", keep);
    this.child.stderr.on("data", keep);
    this.exitPromise = new Promise((resolve) => {
      this.child.once("exit", (code, signal) => resolve((this.exited = { code, signal })));
      this.child.once("error", (error) => resolve((this.exited = { error })));
    });
  }

  log() {
    try {
      return fs.readFileSync(this.logFile, "utf8");
    } catch {
      return "";
    }
  }

  logLines(text) {
    return this.log().split("\n").filter((line) => line.includes(text));
  }

  async stop() {
    if (this.exited) return;
    this.child.kill("SIGTERM");
    if (await Promise.race([this.exitPromise, sleep(5000).then(() => false)])) return;
    this.child.kill("SIGKILL");
    await this.exitPromise;
  }
}

// Reads whole HTTP requests off a raw socket (Content-Length bodies only, which is what fetch sends
// for a string body) and hands each to onRequest.
function readRequests(socket, onRequest) {
  let buffered = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (;;) {
      const end = buffered.indexOf("\r\n\r\n");
      if (end < 0) return;
      const head = buffered.subarray(0, end).toString("latin1");
      const length = Number(/\r\ncontent-length:\s*(\d+)/i.exec(head)?.[1] ?? 0);
      if (buffered.length < end + 4 + length) return;
      const body = buffered.subarray(end + 4, end + 4 + length).toString("utf8");
      buffered = buffered.subarray(end + 4 + length);
      const [method, route] = head.split(" ", 2);
      onRequest({ method, route, body });
    }
  });
  socket.on("error", () => {});
}

// A server that reads requests and never answers them.
export async function startSilentServer() {
  const requests = [];
  const sockets = new Set();
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    readRequests(socket, (request) => requests.push(request));
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    requests,
    close() {
      for (const socket of sockets) socket.destroy();
      return closeServer(server);
    },
  };
}

// A server that reads each request whole and then drops the connection without a byte of answer.
export async function startDroppingServer() {
  const requests = [];
  const server = net.createServer((socket) => {
    readRequests(socket, (request) => {
      requests.push(request);
      socket.destroy();
    });
  });
  const port = await listen(server);
  return { url: `http://127.0.0.1:${port}`, requests, close: () => closeServer(server) };
}

// Passes connections through to the agent, except that the answers to the first `drop` POSTs are
// thrown away after the agent sent them: the job printed, but the page never heard of it.
export async function startLossyProxy(agentPort, drop = 1) {
  let toDrop = drop;
  const sockets = new Set();
  const server = net.createServer((client) => {
    sockets.add(client);
    const upstream = net.connect(agentPort, "127.0.0.1");
    sockets.add(upstream);
    let decided = false;
    let dropping = false;
    client.on("data", (chunk) => {
      if (!decided) {
        decided = true;
        dropping = chunk.toString("latin1").startsWith("POST ") && toDrop > 0;
        if (dropping) toDrop -= 1;
      }
      upstream.write(chunk);
    });
    upstream.on("data", (chunk) => {
      if (dropping) client.destroy();
      else client.write(chunk);
    });
    upstream.on("end", () => client.end());
    client.on("end", () => upstream.end());
    for (const socket of [client, upstream]) {
      socket.on("error", () => {});
      socket.on("close", () => {
        sockets.delete(socket);
        client.destroy();
        upstream.destroy();
      });
    }
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    close() {
      for (const socket of sockets) socket.destroy();
      return closeServer(server);
    },
  };
}

// Connections that send all but the last bytes of the largest body the agent takes: each holds that
// much of the agent's memory for large requests until it is closed.
export async function holdAgentMemory(port, count, token) {
  const sockets = [];
  for (let i = 0; i < count; i += 1) {
    const socket = net.connect(port, "127.0.0.1");
    socket.on("error", () => {});
    await new Promise((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("error", reject);
    });
    // The agent counts a body's memory as its bytes arrive: all but the last few are sent.
    socket.write(
      "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
        `x-tavrel-print-token: ${token}\r\nContent-Length: 4194304\r\n\r\n{` +
        " ".repeat(4194304 - 10),
    );
    sockets.push(socket);
  }
  return { release: () => sockets.forEach((socket) => socket.destroy()) };
}
