// Client for the Tavrel print agent: prints receipts from a web page (or Node) through the agent on
// 127.0.0.1. One ES module without dependencies; works from a plain <script type="module">.

const DEFAULT_PORT = 17777;
// On a terminal server each session's agent takes a port of its own: the first free one of a
// hundred (the agent's --port-count; portCount here).
const SESSION_PORT_COUNT = 100;
// Each port is asked briefly: a closed loopback port refuses at once, an agent answers in
// milliseconds.
const DISCOVERY_TIMEOUT_MS = 800;
const DEFAULT_TIMEOUT_MS = 15000;
const DEFAULT_RETRIES = 2;
const TOKEN_HEADER = "x-tavrel-print-token";
// Pause before retry n is n times this: long enough for an agent that is restarting.
const RETRY_PAUSE_MS = 400;
// The probes that tell a refused page from a missing agent are short: both are local.
const PROBE_TIMEOUT_MS = 3000;

export class PrintAgentError extends Error {
  constructor(code, message, { status, jobId, maybePrinted, cause, printerStatus } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = "PrintAgentError";
    this.code = code;
    if (status !== undefined) this.status = status;
    if (jobId !== undefined) this.jobId = jobId;
    if (printerStatus !== undefined) this.printerStatus = printerStatus;
    if (maybePrinted) this.maybePrinted = true;
  }
}

export class PrintAgent {
  #discover;
  #firstPort;
  #lastPort;

  constructor({ url, token, timeoutMs = DEFAULT_TIMEOUT_MS, firstPort = DEFAULT_PORT, portCount = SESSION_PORT_COUNT } = {}) {
    this.#discover = url === undefined || url === null;
    this.#firstPort = firstPort;
    this.#lastPort = Math.min(firstPort + Math.max(1, Math.floor(portCount)) - 1, 65535);
    // Without an address, the first port of the range until findAgent() has found this session's.
    this.url = this.#discover ? portUrl(firstPort) : String(url).replace(/\/+$/, "");
    this.token = token;
    this.timeoutMs = timeoutMs;
    this.found = !this.#discover;
  }

  // Finds this session's agent when no url was given. It asks /health on the first port; an agent
  // of another user's session refuses (403 "otherSession") and names the port of this session's
  // agent ("agentPort") when it can tell, and that port is asked next: two requests on a terminal
  // server. Only when nobody names it are the ports of the range asked one after the other (still
  // following a port that a later refusal names). With a token, the token is never sent while
  // looking: each agent gets a fresh random challenge and is kept only when it proves that it
  // knows the token (any program of another user could listen on a port of the range, or name a
  // port). Gives the agent's address, or the first port's when none answered (then a later call
  // asks again).
  async findAgent() {
    return this.#look(null);
  }

  // findAgent(), asking `hint` first when it names a port of the range.
  async #look(hint) {
    if (this.found) return this.url;
    const token = this.token === undefined || this.token === null ? null : String(this.token);
    const asked = new Set();
    let named = this.#inRange(hint) ? hint : null;
    let next = this.#firstPort;
    for (;;) {
      let port = null;
      if (named !== null && !asked.has(named)) {
        port = named;
      } else {
        while (next <= this.#lastPort && asked.has(next)) next += 1;
        if (next > this.#lastPort) break;
        port = next;
      }
      named = null;
      asked.add(port);
      const challenge = token === null ? null : await newChallenge();
      const answer = await askHealth(portUrl(port), challenge);
      if (answer?.status === 200 && answer.body?.ok === true &&
          (token === null || (await provesToken(answer.body.proof, token, challenge, port)))) {
        this.url = portUrl(port);
        this.found = true;
        return this.url;
      }
      if (answer?.body?.otherSession === true && this.#inRange(answer.body.agentPort)) named = answer.body.agentPort;
    }
    this.url = portUrl(this.#firstPort);
    return this.url;
  }

  #inRange(port) {
    return Number.isInteger(port) && port >= this.#firstPort && port <= this.#lastPort;
  }

  async health() {
    return this.#get("/health");
  }

  async printers() {
    return (await this.#get("/printers")).printers;
  }

  // What the printer (ESC/POS status) or the spooler says: { ready: true|false|null, reasons,
  // source, queuedJobs? }. ready is null for a printer that does not report status.
  async printerStatus(printer, { transport } = {}) {
    const body = JSON.stringify({ printer: printerObject(printer), transport });
    const init = { method: "POST", headers: { "content-type": "application/json" }, body };
    const outcome = await this.#request("/printer-status", init);
    if (outcome.answer) return outcome.answer.printerStatus;
    throw outcome.error;
  }

  async print({ printer, data, docName, jobId, transport, checkStatus, retries = DEFAULT_RETRIES } = {}) {
    if (jobId !== undefined && typeof jobId !== "string") {
      throw new PrintAgentError("bad-job", "The job id must be a string.");
    }
    const id = jobId ?? (await newJobId());
    let body;
    try {
      body = JSON.stringify({
        printer: printerObject(printer),
        dataBase64: bytesToBase64(toBytes(data)),
        docName,
        jobId: id,
        transport,
        checkStatus: checkStatus === true ? true : undefined,
      });
    } catch (error) {
      if (!(error instanceof PrintAgentError)) {
        throw new PrintAgentError("bad-job", `The print job cannot be sent: ${error.message}`, { jobId: id, cause: error });
      }
      error.jobId = id;
      throw error;
    }
    const init = { method: "POST", headers: { "content-type": "application/json" }, body };

    for (let attempt = 0; ; attempt += 1) {
      const outcome = await this.#request("/print", init);
      if (outcome.answer) {
        const answer = outcome.answer;
        const result = { transport: answer.transport, bytes: answer.bytes, duplicate: answer.duplicate === true, jobId: id };
        // A checked job: the status read just after it (null when the printer does not report).
        if (answer.printerStatus !== undefined) result.printerStatus = answer.printerStatus;
        // Printed, but the agent could not save the job id: after a restart of the agent a retry
        // with this id would print a second receipt.
        if (answer.idRecorded === false) {
          result.idRecorded = false;
          result.idNotRecordedReason = String(answer.idNotRecordedReason ?? "");
        }
        return result;
      }
      const error = outcome.error;
      error.jobId = id;
      // Only a job that got no answer may have been lost on the way; the job id makes a retry of
      // one that did print come back as a duplicate instead of a second receipt.
      if (!outcome.unanswered || attempt >= retries) throw error;
      await sleep(RETRY_PAUSE_MS * (attempt + 1));
    }
  }

  async #get(route) {
    const outcome = await this.#request(route, { method: "GET", headers: {} });
    if (outcome.answer) return outcome.answer;
    throw outcome.error;
  }

  // Resolves to { answer } for an ok answer, or { error, unanswered } where unanswered says that
  // no answer came back at all.
  async #request(route, init, { lookedAgain = false } = {}) {
    if (!this.found) await this.findAgent();
    const headers = { ...init.headers };
    if (this.token !== undefined && this.token !== null) headers[TOKEN_HEADER] = String(this.token);
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, this.timeoutMs);
    let response;
    let text;
    try {
      response = await fetch(this.url + route, { ...init, headers, cache: "no-store", signal: controller.signal });
      text = await response.text();
    } catch (cause) {
      if (timedOut) {
        const seconds = Math.round(this.timeoutMs / 100) / 10;
        return {
          unanswered: true,
          error: new PrintAgentError(
            "timeout",
            `The print agent did not answer within ${seconds} s. The printer may be slow or ` +
              "switched off: check it, then try again.",
            { cause },
          ),
        };
      }
      const error = await this.#whyUnreachable(cause);
      // A found agent that went away may come back on another port: look again next time.
      if (this.#discover && error.code === "unreachable") this.found = false;
      return { unanswered: error.code === "unreachable", error };
    } finally {
      clearTimeout(timer);
    }

    let answer;
    try {
      answer = JSON.parse(text);
    } catch {
      answer = null;
    }
    if (response.ok && answer?.ok === true) return { answer };
    if (typeof answer?.error !== "string") {
      return {
        error: new PrintAgentError(
          "unreachable",
          `Something other than the print agent answers at ${this.url} (HTTP ${response.status}). ` +
            "Check the agent's address and port.",
          { status: response.status },
        ),
      };
    }
    // A 409 with a status: the printer said it is not ready, and the job was not sent.
    const notReady = response.status === 409 && answer.printerStatus !== undefined;
    // The agent restarted, or the printer's connection failed, while this job id's bytes were going
    // out: only the printer can tell.
    const maybePrinted = answer.maybePrinted === true;
    let code = codeForStatus(response.status);
    if (answer.otherSession === true) {
      // The agent found earlier has moved to another port and another user's agent took its
      // place (it refused the request, so nothing was printed): look once more and ask there.
      if (this.#discover && this.found && !lookedAgain) {
        const refusedAt = this.url;
        this.found = false;
        // The refusing agent may have said where this session's agent is now.
        await this.#look(answer.agentPort ?? null);
        if (this.found && this.url !== refusedAt) return this.#request(route, init, { lookedAgain: true });
      }
      code = "other-session";
    } else if (notReady) {
      code = "printer-not-ready";
    } else if (maybePrinted) {
      code = "maybe-printed";
    }
    return {
      error: new PrintAgentError(code, answer.error, {
        status: response.status,
        printerStatus: notReady ? answer.printerStatus : undefined,
        maybePrinted,
      }),
    };
  }

  // A request that failed without an answer: either nothing listens, or the browser kept the page
  // from reading the answer (an origin the agent refuses), or the connection was lost on the way.
  async #whyUnreachable(cause) {
    if (await this.#probe("cors")) {
      // The agent answers this page, so the request itself was lost: worth a retry.
      return new PrintAgentError(
        "unreachable",
        `The connection to the print agent at ${this.url} broke off before it answered. Try again.`,
        { cause },
      );
    }
    // Only a browser hides answers from a page; elsewhere a failed request means nothing answered.
    const origin = globalThis.location?.origin;
    if (typeof origin === "string" && (await this.#probe("no-cors"))) {
      return new PrintAgentError(
        "origin-refused",
        `The print agent refuses to print for ${origin}. Ask the shop admin to allow it ` +
          `(start the agent with --allow-origin ${origin}).`,
        { cause },
      );
    }
    return new PrintAgentError(
      "unreachable",
      `The print agent at ${this.url} cannot be reached. Either it is not running on this ` +
        "computer (start the Tavrel print agent), or this browser blocks the site from the local " +
        "network (allow Local Network Access for this site in the browser's site settings).",
      { cause },
    );
  }

  // Whether the agent's /health answers at all; "no-cors" also counts answers the page may not read.
  async #probe(mode) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), Math.min(PROBE_TIMEOUT_MS, this.timeoutMs));
    try {
      await fetch(`${this.url}/health`, { mode, cache: "no-store", signal: controller.signal });
      return true;
    } catch {
      return false;
    } finally {
      clearTimeout(timer);
    }
  }
}

function portUrl(port) {
  return `http://127.0.0.1:${port}`;
}

// { status, body } of one GET /health (with the challenge, when given), or null when nothing
// answered in time or the answer cannot be read by this page.
async function askHealth(url, challenge) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), DISCOVERY_TIMEOUT_MS);
  const query = challenge === null ? "" : `?challenge=${challenge}`;
  try {
    const response = await fetch(`${url}/health${query}`, { cache: "no-store", signal: controller.signal });
    let body = null;
    try {
      body = JSON.parse(await response.text());
    } catch {
      body = null;
    }
    return { status: response.status, body };
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function printerObject(printer) {
  return typeof printer === "string" ? { osPrinterName: printer } : printer;
}

function codeForStatus(status) {
  if (status === 401) return "token-refused";
  if (status === 403) return "origin-refused";
  if (status === 503) return "busy";
  if (status >= 500) return "printer-failed";
  return "bad-job";
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function webCrypto() {
  // Node 18 has Web Crypto only as a module.
  return globalThis.crypto ?? (await import(/* webpackIgnore: true */ /* @vite-ignore */ "node:crypto")).webcrypto;
}

function toHex(bytes) {
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

// 16 fresh random bytes in hex: an agent's proof for it cannot have been seen before.
async function newChallenge() {
  return toHex((await webCrypto()).getRandomValues(new Uint8Array(16)));
}

// Whether `proof` is the hex HMAC-SHA256 of "<challenge>:<port>" keyed with the token, as only an
// agent that knows the token can give it. Without Web Crypto's subtle part (a page over plain
// http on a LAN address is no secure context) nothing can be checked, so nothing is proved.
async function provesToken(proof, token, challenge, port) {
  if (typeof proof !== "string") return false;
  const subtle = (await webCrypto()).subtle;
  if (subtle === undefined) return false;
  const encoder = new TextEncoder();
  const key = await subtle.importKey("raw", encoder.encode(token), { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const expected = toHex(new Uint8Array(await subtle.sign("HMAC", key, encoder.encode(`${challenge}:${port}`))));
  return proof === expected;
}

async function newJobId() {
  const crypto = await webCrypto();
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  // Pages over plain http on a LAN address are no secure context and lack randomUUID.
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = toHex(bytes);
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function toBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof data === "string") return latin1Bytes(data);
  if (Array.isArray(data)) {
    const bytes = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i += 1) {
      const value = data[i];
      if (!Number.isInteger(value) || value < 0 || value > 255) {
        throw new PrintAgentError("bad-job", `The print data holds ${JSON.stringify(value)} at position ${i}; ` +
          "each byte must be a whole number from 0 to 255.");
      }
      bytes[i] = value;
    }
    return bytes;
  }
  throw new PrintAgentError("bad-job", "The print data must be a Uint8Array, an ArrayBuffer, an array of " +
    "numbers or a string.");
}

function latin1Bytes(text) {
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i += 1) {
    const code = text.charCodeAt(i);
    if (code > 0xff) {
      throw new PrintAgentError("bad-job", `The print data holds "${text[i]}" at position ${i}, which is ` +
        "not one byte; encode the text for the printer first (for example with a receipt encoder).");
    }
    bytes[i] = code;
  }
  return bytes;
}

const BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const BASE64_CODES = Uint8Array.from(BASE64_ALPHABET, (letter) => letter.charCodeAt(0));
const PAD = 0x3d;

// The ASCII of the Base64 goes into one byte array that is decoded once: no string is built per
// byte, which keeps 3 MB well under a tenth of a second where the browser has no toBase64.
function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === "function") return bytes.toBase64();
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  const whole = bytes.length - (bytes.length % 3);
  let o = 0;
  for (let i = 0; i < whole; i += 3, o += 4) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o] = BASE64_CODES[n >>> 18];
    out[o + 1] = BASE64_CODES[(n >>> 12) & 63];
    out[o + 2] = BASE64_CODES[(n >>> 6) & 63];
    out[o + 3] = BASE64_CODES[n & 63];
  }
  const rest = bytes.length - whole;
  if (rest > 0) {
    const n = (bytes[whole] << 16) | (rest === 2 ? bytes[whole + 1] << 8 : 0);
    out[o] = BASE64_CODES[n >>> 18];
    out[o + 1] = BASE64_CODES[(n >>> 12) & 63];
    out[o + 2] = rest === 2 ? BASE64_CODES[(n >>> 6) & 63] : PAD;
    out[o + 3] = PAD;
  }
  return new TextDecoder().decode(out);
}
