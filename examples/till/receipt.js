// The sample sale and its receipt. The till page (in the browser) and its test (in Node) both import
// this module, so the bytes the page prints can be compared with the bytes Node encodes for the same
// sale. The encoder is imported by its package name: Node finds it in node_modules, the page through
// its import map.
import ReceiptPrinterEncoder from "@point-of-sale/receipt-printer-encoder";

export const SHOP = {
    name: "Tavrel Coffee",
    address: "12 Harbour Street",
    receiptsUrl: "https://shop.example/receipts/",
};

export const SAMPLE_ITEMS = [
    { name: "Flat white", quantity: 2, unitCents: 360 },
    { name: "Almond croissant", quantity: 1, unitCents: 395 },
    { name: "Banana bread", quantity: 3, unitCents: 310 },
    { name: "Sparkling water 0.5 l", quantity: 1, unitCents: 250 },
];

// 42 columns is font A on 80 mm paper, the most common receipt printer.
export const COLUMNS = 42;

export function newSale(number, when, items = SAMPLE_ITEMS) {
    const lines = items.map((item) => ({ ...item, totalCents: item.quantity * item.unitCents }));
    return {
        number,
        when,
        lines,
        totalCents: lines.reduce((sum, line) => sum + line.totalCents, 0),
    };
}

export function formatMoney(cents) {
    const sign = cents < 0 ? "-" : "";
    const whole = Math.abs(cents);
    return `${sign}${Math.floor(whole / 100)}.${String(whole % 100).padStart(2, "0")}`;
}

// Local time, built from its parts so the browser and Node agree whatever their locale settings.
export function formatTime(date) {
    const two = (value) => String(value).padStart(2, "0");
    return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
           `${two(date.getHours())}:${two(date.getMinutes())}`;
}

export function receiptUrl(sale) {
    return `${SHOP.receiptsUrl}${sale.number}`;
}

// The printer bytes (ESC/POS) for one sale.
export function encodeReceipt(sale, { columns = COLUMNS } = {}) {
    const encoder = new ReceiptPrinterEncoder({ language: "esc-pos", columns });
    encoder
        .initialize()
        .align("center")
        .bold(true).size(2, 2).line(SHOP.name).size(1, 1).bold(false)
        .line(SHOP.address)
        .newline()
        .align("left")
        .table(
            [
                { width: columns - 18, align: "left" },
                { width: 18, align: "right" },
            ],
            [[`Sale ${sale.number}`, formatTime(sale.when)]],
        )
        .rule()
        .table(
            [
                { width: 4, align: "left" },
                { width: columns - 14, align: "left" },
                { width: 10, align: "right" },
            ],
            sale.lines.map((line) => [`${line.quantity}x`, line.name, formatMoney(line.totalCents)]),
        )
        .rule()
        .bold(true)
        .table(
            [
                { width: columns - 12, align: "left" },
                { width: 12, align: "right" },
            ],
            [["TOTAL EUR", formatMoney(sale.totalCents)]],
        )
        .bold(false)
        .newline()
        .align("center")
        .qrcode(receiptUrl(sale), { model: 2, size: 6, errorlevel: "m" })
        .line("Your receipt online")
        .newline()
        .line("Thank you and see you soon!")
        .cut("partial");
    return encoder.encode();
}
