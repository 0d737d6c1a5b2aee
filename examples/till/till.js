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
    "busy": {
        title: "The print agent is busy",
        text: "It is printing other large jobs right now. Wait a moment, then press Print receipt again.",
    },
    "maybe-printed": {
        title: "This receipt may already have printed",
        text: "The print agent restarted while it was sending this receipt, so it cannot tell whether the " +
              "printer got it. Look at the printer: if the receipt is there, hand it over and press New sale. " +
              "If it is not, press Print receipt again to print it.",
    },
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

function agent() {
    return new PrintAgent({ url: $("agent-url").value.trim(), token: $("agent-token").value || undefined });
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
        try {
            names = await client.printers();
        } catch (error) {
            note = ` The list of installed printers could not be read (${error.message}).`;
        }
        if (attempt !== connectAttempt) return;
        showPrinters(names);
        state.className = "state good";
        state.dataset.code = "";
        state.textContent = `Connected to print agent ${health.version}. ` +
            (names.length ? `${names.length} installed printer${names.length === 1 ? "" : "s"} found.`
                          : "No installed printers found.") + note;
    } catch (error) {
        if (attempt !== connectAttempt) return;
        const { title } = explain(error);
        state.className = "state bad";
        state.dataset.code = error.code ?? "";
        state.textContent = `${title}. ${error.message}`;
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
        });
        if (result.duplicate) {
            showResult("duplicate", "Already printed",
                       `Sale ${sale.number} was printed before, so the agent did not print it again. ` +
                       "Press New sale for the next customer.", `job ${result.jobId}`);
        } else {
            showResult("ok", "Printed", `Sale ${sale.number}: ${result.bytes} bytes went to the printer ` +
                       `(${result.transport === "spooler" ? "through the printer queue" : "over the network"}).`,
                       `job ${result.jobId}`);
        }
    } catch (error) {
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
$("printer-choice").addEventListener("change", showNetworkFields);
$("print").addEventListener("click", printSale);
$("new-sale").addEventListener("click", nextSale);

showSale();
connect();
