// The till page: connects to the print agent, lets the cashier pick a printer and prints the current
// sale. Each sale carries one job id, so pressing "Print receipt" again after a lost answer (a slow
// printer, a flaky network) never prints the sale twice: the agent answers it as a duplicate.
import { PrintAgent, PrintAgentError } from "../../clients/js/tavrel-print-agent.js";
import { SHOP, encodeReceipt, formatMoney, formatTime, newSale, receiptUrl } from "./receipt.js";

const FIRST_SALE_NUMBER = 1001;
const NETWORK = "network";

// What each PrintAgentError code means for the person at the till.
const EXPLANATIONS = {
    "unreachable": {
        title: "Cannot reach the print agent",
        text: "Check that the Tavrel print agent is running on this computer and that the agent address is " +
              "right. In Chrome or Edge, also check that this site may use devices on your local network: " +
              "click the icon left of the web address and allow local network access.",
    },
    "timeout": {
        title: "The print agent did not answer in time",
        text: "The printer may be slow, busy or out of paper. Check it, then press Print receipt again: " +
              "this sale will not be printed twice.",
    },
    "origin-refused": {
        title: "This page may not print",
        text: "The print agent does not take print jobs from this website. Ask whoever set up this till " +
              "to allow it (the agent's --allow-origin option).",
    },
    "token-refused": {
        title: "Wrong print token",
        text: "Enter the print token this computer's print agent was set up with, then try again.",
    },
    "bad-job": {
        title: "The print agent refused the job",
        text: "The agent could not use what this page sent. This is a fault in the page, not the printer.",
    },
    "printer-failed": {
        title: "The printer did not take the receipt",
        text: "Check that the printer is switched on, connected and has paper, and that the printer chosen " +
              "on the left is the right one. Then press Print receipt again.",
    },
    "other-session": {
        title: "No print agent for this user",
        text: "The print agent found belongs to another user of this computer. Start the Tavrel print " +
              "agent in this user's session (or run its --install once), then press Connect again.",
    },
    "busy": {
        title: "The print agent is busy",
        text: "It is printing other large jobs right now. Wait a moment, then press Print receipt again.",
    },
    "printer-not-ready": {
        title: "The printer is not ready",
        text: "The printer says it cannot print now, so nothing was sent.",
    },
    "maybe-printed": {
        title: "This receipt may already have printed",
        text: "The print agent restarted while it was sending this receipt, so it cannot tell whether the " +
              "printer got it. Look at the printer: if the receipt is there, hand it over and press New sale. " +
              "If it is not, press Print receipt again to print it.",
    },
};

// The printer's status in a cashier's words: the first reason that stops printing wins.
const STATUS_WORDS = {
    "paper-out": "Out of paper: load paper",
    "cover-open": "Cover open: close it",
    "paper-jam": "Paper jammed: clear it",
    "offline": "Printer offline: switch it on",
    "error": "Printer error: check its lights or display",
    "paused": "Printer paused in the list of printers",
    "not-accepting-jobs": "Printer does not accept jobs",
};

const $ = (id) => document.getElementById(id);

let sale = startSale(FIRST_SALE_NUMBER);
// Only the latest connection attempt may update the page (the one on load can answer after a later one).
let connectAttempt = 0;

function startSale(number) {
    // The job id names this sale's receipt; the random part keeps it unique across page reloads.
    // (getRandomValues, unlike randomUUID, also works on a page served over plain http from the LAN.)
    const random = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, "0"));
    return { ...newSale(number, new Date()), jobId: `sale-${number}-${random.join("")}` };
}

// One client while the address and token stay the same, so the agent it found is kept.
let client = null;
let clientSettings = "";

function agent() {
    const url = $("agent-url").value.trim();
    const token = $("agent-token").value || undefined;
    const settings = JSON.stringify([url, token ?? null]);
    if (client === null || settings !== clientSettings) {
        // Without an address the client finds this session's agent itself (17777 and the ports after
        // it), so several users of one terminal server each print through their own agent.
        client = new PrintAgent({ url: url || undefined, token });
        clientSettings = settings;
    }
    return client;
}

// ---------------------------------------------------------------------------------------------
// Connecting and listing printers

async function connect() {
    const attempt = ++connectAttempt;
    const state = $("agent-state");
    state.className = "state";
    state.textContent = "Connecting…";
    const client = agent();
    try {
        const health = await client.health();
        let names = [];
        let note = "";
        let listed = true;
        try {
            names = await client.printers();
        } catch (error) {
            // Not "no printers": the agent says why it could not ask, e.g. that the print system
            // is not reachable.
            listed = false;
            note = ` The list of installed printers could not be read (${error.message}).`;
        }
        if (attempt !== connectAttempt) return;
        showPrinters(names);
        state.className = "state good";
        state.dataset.code = "";
        const port = health.port ?? new URL(client.url).port;
        state.textContent = `Connected to print agent ${health.version} on port ${port}` +
            (client.found && !$("agent-url").value.trim() ? " (found on this computer). " : ". ") +
            (names.length ? `${names.length} installed printer${names.length === 1 ? "" : "s"} found.`
                          : listed ? "No installed printers found." : "") + note;
    } catch (error) {
        if (attempt !== connectAttempt) return;
        const { title } = explain(error);
        state.className = "state bad";
        state.dataset.code = error.code ?? "";
        // The page looks only on the agent's usual ports: one started with --port elsewhere is
        // found once its address is entered.
        const elsewhere = error.code === "unreachable" && !$("agent-url").value.trim()
            ? " If the agent runs on another port (started with --port), enter its address, " +
              "for example http://127.0.0.1:18000, under Agent address."
            : "";
        state.textContent = `${title}. ${error.message}${elsewhere}`;
    }
}

function showPrinters(names) {
    const select = $("printer-choice");
    const previous = select.value;
    select.replaceChildren(
        ...names.map((name) => new Option(name, `printer:${name}`)),
        new Option("Network printer (IP address and port)", NETWORK),
    );
    const stillThere = [...select.options].some((option) => option.value === previous);
    select.value = stillThere && previous !== NETWORK ? previous : select.options[0].value;
    showNetworkFields();
}

function showNetworkFields() {
    $("network-fields").hidden = $("printer-choice").value !== NETWORK;
}

// The printer as POST /print takes it: an installed printer by name, or a network printer by address.
function chosenPrinter() {
    const choice = $("printer-choice").value;
    if (choice !== NETWORK) return { osPrinterName: choice.slice("printer:".length) };
    const ip = $("printer-ip").value.trim();
    const port = Number($("printer-port").value);
    if (!ip) throw new Error("Enter the printer's IP address.");
    if (!Number.isInteger(port) || port < 1 || port > 65535) throw new Error("Enter a port from 1 to 65535.");
    return { ip, port };
}

// ---------------------------------------------------------------------------------------------
// The printer's status: checked on request, and before each sale's print (the print asks first)

function showPrinterStatus(status) {
    const state = $("printer-state");
    if (status === null || status === undefined || status.ready === null) {
        state.className = "state";
        state.dataset.ready = "unknown";
        state.textContent = "This printer does not report its status: check it by eye.";
        return;
    }
    state.dataset.ready = String(status.ready);
    if (status.ready) {
        state.className = "state good";
        state.textContent = status.reasons.includes("paper-low") ? "Ready (paper is running low)." : "Ready.";
        return;
    }
    const reason = status.reasons.find((r) => STATUS_WORDS[r]);
    state.className = "state warn";
    state.textContent = `${reason ? STATUS_WORDS[reason] : "Not ready"}.`;
}

function forgetPrinterStatus() {
    const state = $("printer-state");
    state.className = "state";
    state.dataset.ready = "";
    state.textContent = "Printer not checked yet.";
}

async function checkPrinter() {
    let printer;
    try {
        printer = chosenPrinter();
    } catch (error) {
        $("printer-state").textContent = error.message;
        return;
    }
    $("printer-state").textContent = "Checking the printer…";
    try {
        showPrinterStatus(await agent().printerStatus(printer));
    } catch (error) {
        const state = $("printer-state");
        state.className = "state bad";
        state.dataset.ready = "";
        state.textContent = `${explain(error).title}. ${error.message}`;
    }
}

// ---------------------------------------------------------------------------------------------
// The sale and printing it

function showSale() {
    $("sale-number").textContent = sale.number;
    const row = (left, right, className = "") => {
        const div = document.createElement("div");
        div.className = `row ${className}`;
        div.append(Object.assign(document.createElement("span"), { textContent: left }),
                   Object.assign(document.createElement("span"), { textContent: right }));
        return div;
    };
    const paragraph = (text, className) => Object.assign(document.createElement("p"), { textContent: text, className });
    $("receipt").replaceChildren(
        paragraph(SHOP.name, "shop"),
        paragraph(SHOP.address, "center"),
        row(`Sale ${sale.number}`, formatTime(sale.when)),
        document.createElement("hr"),
        ...sale.lines.map((line) => row(`${line.quantity}× ${line.name}`, formatMoney(line.totalCents))),
        document.createElement("hr"),
        row("TOTAL EUR", formatMoney(sale.totalCents), "total"),
        paragraph("▣ QR code: your receipt online", "center qr"),
        paragraph(receiptUrl(sale), "center small"),
        paragraph("Thank you and see you soon!", "center"),
        paragraph("✂ cut", "cut"),
    );
}

async function printSale() {
    let printer;
    try {
        printer = chosenPrinter();
    } catch (error) {
        showResult("error", "Check the printer address", error.message, "");
        return;
    }
    const button = $("print");
    button.disabled = true;
    showResult("pending", "Printing…", `Sending sale ${sale.number} to the printer.`, "");
    try {
        const result = await agent().print({
            printer,
            data: encodeReceipt(sale),
            docName: `Sale ${sale.number}`,
            jobId: sale.jobId,
            // Nothing is sent to a printer that says it is out of paper or open; the answer then
            // says why, and the same sale prints once it is fixed.
            checkStatus: true,
        });
        if (!result.duplicate) showPrinterStatus(result.printerStatus);
        if (result.duplicate) {
            showResult("duplicate", "Already printed",
                       `Sale ${sale.number} was printed before, so the agent did not print it again. ` +
                       "Press New sale for the next customer.", `job ${result.jobId}`);
        } else if (result.idRecorded === false) {
            // Printed, but if the agent restarts it no longer knows this sale: printing it again
            // would make a second receipt. The cashier should know, and the admin fix the cause.
            showResult("unrecorded", "Printed, but not protected against a second receipt",
                       `Sale ${sale.number}: ${result.bytes} bytes went to the printer. The print agent could ` +
                       "not save this sale, so if it restarts, printing this sale again would print it " +
                       "twice. Press New sale for the next customer, and tell the shop admin: " +
                       `${result.idNotRecordedReason}.`,
                       `job ${result.jobId} · id not recorded`);
        } else {
            showResult("ok", "Printed", `Sale ${sale.number}: ${result.bytes} bytes went to the printer ` +
                       `(${result.transport === "spooler" ? "through the printer queue" : "over the network"}).`,
                       `job ${result.jobId}`);
        }
    } catch (error) {
        if (error.code === "printer-not-ready") showPrinterStatus(error.printerStatus);
        // The agent will not print this job id again; only the cashier, looking at the printer, can
        // decide that the sale needs its receipt, which then goes out under a new job id.
        if (error instanceof PrintAgentError && error.code === "maybe-printed") {
            sale = { ...sale, jobId: startSale(sale.number).jobId };
        }
        const { title, text } = explain(error);
        const details = error instanceof PrintAgentError
            ? [error.code, error.status && `HTTP ${error.status}`, error.message].filter(Boolean).join(" · ")
            : error.message;
        showResult("error", title, text, details, error.code);
    } finally {
        button.disabled = false;
    }
}

function explain(error) {
    if (error instanceof PrintAgentError && error.code === "printer-not-ready") {
        // The agent's own words name the printer and what to do.
        return { title: EXPLANATIONS[error.code].title,
                 text: `${error.message} Nothing was sent, so this sale will be printed only once.` };
    }
    if (error instanceof PrintAgentError && EXPLANATIONS[error.code]) return EXPLANATIONS[error.code];
    return { title: "Something went wrong", text: "The receipt was not printed." };
}

function showResult(kind, title, text, details, code = "") {
    const box = $("result");
    box.hidden = false;
    box.dataset.kind = kind;
    box.dataset.code = code;
    $("result-title").textContent = title;
    $("result-text").textContent = text;
    $("result-code").textContent = details;
}

function nextSale() {
    sale = startSale(sale.number + 1);
    $("result").hidden = true;
    showSale();
}

// ---------------------------------------------------------------------------------------------

$("agent-form").addEventListener("submit", (event) => {
    event.preventDefault();
    connect();
});
$("printer-choice").addEventListener("change", () => {
    showNetworkFields();
    forgetPrinterStatus();
});
$("printer-ip").addEventListener("change", forgetPrinterStatus);
$("printer-port").addEventListener("change", forgetPrinterStatus);
$("check-printer").addEventListener("click", checkPrinter);
$("print").addEventListener("click", printSale);
$("new-sale").addEventListener("click", nextSale);

showSale();
connect();
