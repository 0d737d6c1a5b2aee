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
  /** The agent restarted while this job id was being sent (HTTP 409): the receipt may have printed.
   * Check the printer; print again with a new job id only if it did not. */
  | "maybe-printed";

export class PrintAgentError extends Error {
  readonly name: "PrintAgentError";
  readonly code: PrintAgentErrorCode;
  /** The HTTP status of the agent's answer, when one came back. */
  readonly status?: number;
  /** The job id of the failed print; printing again with it never prints the job twice. */
  jobId?: string;
  /** True with "maybe-printed": the agent cannot tell whether this job printed. */
  readonly maybePrinted?: true;
}

export interface PrintAgentOptions {
  /** Default "http://127.0.0.1:17777". */
  url?: string;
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
}

export interface Health {
  ok: true;
  name: string;
  version: string;
  platform: string;
  spoolerReady: boolean;
  tokenRequired: boolean;
  autostart: boolean | null;
}

export class PrintAgent {
  constructor(options?: PrintAgentOptions);
  readonly url: string;
  health(): Promise<Health>;
  /** The names of the printers installed on the computer. */
  printers(): Promise<string[]>;
  print(job: PrintJob): Promise<PrintResult>;
}
