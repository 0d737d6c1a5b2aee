/** What went wrong, in words a program can branch on. */
export type PrintAgentErrorCode =
  /** No answer: the agent is not running, or the browser's Local Network Access permission for this site is off. */
  | "unreachable"
  /** No answer within `timeoutMs` (after the retries). */
  | "timeout"
  /** The agent does not print for this page's origin (HTTP 403). */
  | "origin-refused"
  /** The print token is missing or wrong (HTTP 401). */
  | "token-refused"
  /** The job itself is wrong: its data, its job id or another member (HTTP 400, or found before sending). */
  | "bad-job"
  /** The printer could not be reached or refused the job (HTTP 502). */
  | "printer-failed"
  /** The agent is busy with other large jobs (HTTP 503); try again in a moment. */
  | "busy"
  /** The agent at `url` belongs to another user's session (HTTP 403); this session's agent is not running. */
  | "other-session"
  /** A job with `checkStatus` was held back: the printer says it is not ready (HTTP 409); see `printerStatus`. */
  | "printer-not-ready"
  /** The agent restarted, or the printer's connection failed, while this job id was being sent (HTTP 409):
   * the receipt may have printed.
   * Check the printer; print again with a new job id only if it did not. */
  | "maybe-printed";

export class PrintAgentError extends Error {
  readonly name: "PrintAgentError";
  readonly code: PrintAgentErrorCode;
  /** The HTTP status of the agent's answer, when one came back. */
  readonly status?: number;
  /** The job id of the failed print; printing again with it never prints the job twice. */
  jobId?: string;
  /** For "printer-not-ready": what the printer said. */
  printerStatus?: PrinterStatus;
  /** True with "maybe-printed": the agent cannot tell whether this job printed. */
  readonly maybePrinted?: true;
}

/** Why a printer is not (or soon not) ready. */
export type PrinterStatusReason =
  | "offline"
  | "paper-out"
  | "paper-low"
  | "cover-open"
  | "paper-jam"
  | "error"
  | "paused"
  | "not-accepting-jobs";

export interface PrinterStatus {
  /** true: ready to print; false: it will not print now (see reasons); null: the printer does not report status. */
  ready: boolean | null;
  reasons: PrinterStatusReason[];
  /** "printer": the network printer's own ESC/POS answer; "spooler": the installed printer's queue. */
  source: "printer" | "spooler";
  /** Jobs waiting in the spooler's queue (spooler only). */
  queuedJobs?: number;
}

export interface PrintAgentOptions {
  /** The agent's address. Left out, the client finds this session's agent itself (see `findAgent()`). */
  url?: string;
  /** Where the search for this session's agent starts when no `url` is given. Default 17777 (the
   * agent's default port). */
  firstPort?: number;
  /** How many ports from `firstPort` on the agents of a terminal server's sessions share (the
   * agent's --port-count). Default 100. */
  portCount?: number;
  /** The agent's print token, when it was started with --token. */
  token?: string;
  /** Time limit of one request, in milliseconds. Default 15000. */
  timeoutMs?: number;
}

/** A printer installed on the computer (a name from `printers()`), or a network printer. */
export type Printer = string | { osPrinterName: string } | { ip: string; port?: number };

export interface PrintJob {
  printer: Printer;
  /** The printer bytes; a string counts each character as one byte (Latin-1). */
  data: Uint8Array | ArrayBuffer | ArrayBufferView | readonly number[] | string;
  /** A name for the agent's job log. */
  docName?: string;
  /** 1 to 64 of A-Z a-z 0-9 - _ . : — the agent prints a job id once per page origin (for 10 minutes,
   * kept across restarts of the agent). Made with crypto.randomUUID() when left out. */
  jobId?: string;
  /** Force "tcp" or "spooler". */
  transport?: "tcp" | "spooler";
  /** Ask the printer first and send nothing when it says it is not ready ("printer-not-ready"). */
  checkStatus?: boolean;
  /** Retries when no answer came back (unreachable or timeout). Default 2. */
  retries?: number;
}

export interface PrintResult {
  transport: "tcp" | "spooler";
  /** Bytes handed to the printer. */
  bytes: number;
  /** True when the agent had already printed this job id and did not print it again. */
  duplicate: boolean;
  jobId: string;
  /** With `checkStatus`: the status read just after the job; null when the printer does not report status. */
  printerStatus?: PrinterStatus | null;
  /**
   * Present (and false) when the job printed but the agent could not save its job id (a full disk, a
   * journal it may not write): after a restart of the agent, a retry with this id would print again.
   */
  idRecorded?: false;
  /** Why the job id was not saved, in the agent's words; with `idRecorded`. */
  idNotRecordedReason?: string;
}

export interface Health {
  ok: true;
  name: string;
  version: string;
  platform: string;
  spoolerReady: boolean;
  tokenRequired: boolean;
  /** The port the agent listens on. */
  port: number;
  /** Whose agent it is: the session number on Windows, the user name on Linux. */
  session?: number | string;
  autostart: boolean | null;
  /** Present (and false) while the agent cannot save job ids across its restarts. */
  jobIdsSaved?: false;
  /** Why job ids are not being saved; with `jobIdsSaved`. */
  jobIdsNotSavedReason?: string;
}

export class PrintAgent {
  constructor(options?: PrintAgentOptions);
  /** The agent's address: the given one, or the one `findAgent()` found. */
  readonly url: string;
  /** False until this session's agent has been found (only when no `url` was given). */
  readonly found: boolean;
  /** Without a `url`: asks /health on port 17777 (or `firstPort`); when another user's agent answers
   * there and names the port of this session's agent (`agentPort`), asks that port next. Only when
   * no agent names it does it ask the 99 ports after the first (`portCount`) one by one. Keeps the
   * first agent that answers as this session's (with a token: that proves it knows the token).
   * Every request does this first when needed; call it to show the port early. Resolves to the
   * address. */
  findAgent(): Promise<string>;
  health(): Promise<Health>;
  /** The names of the printers installed on the computer. */
  printers(): Promise<string[]>;
  print(job: PrintJob): Promise<PrintResult>;
  /** Asks the printer (or its spooler) whether it is ready; prints nothing. */
  printerStatus(printer: Printer, options?: { transport?: "tcp" | "spooler" }): Promise<PrinterStatus>;
}
