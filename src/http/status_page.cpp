#include "http/status_page.h"

#include <string_view>

#include "agent_constants.h"
#include "text/replace_all.h"
#include "text/xml_escape.h"

namespace tavrel {
namespace {

constexpr std::string_view PAGE_TEMPLATE = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Tavrel Print Agent</title>
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #f4f6fa; color: #0f172a; padding: 24px;
         font-family: system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
  .card { width: 100%; max-width: 520px; background: #fff; border-radius: 18px; overflow: hidden;
          box-shadow: 0 10px 30px rgba(15, 23, 42, 0.10), 0 2px 6px rgba(15, 23, 42, 0.06); }
  .band { display: flex; align-items: center; gap: 14px; padding: 20px 24px; color: #fff;
          background: linear-gradient(135deg, #0F3D6E, #1DD4C8); }
  .band svg { width: 44px; height: 44px; flex: none; }
  .brand { font-size: 20px; font-weight: 700; line-height: 1.2; }
  .sub { font-size: 13px; opacity: 0.9; }
  .content { padding: 20px 24px 8px; }
  .state { display: flex; align-items: center; gap: 10px; font-weight: 600; font-size: 16px;
           margin-bottom: 12px; }
  .dot { width: 10px; height: 10px; border-radius: 50%; background: #16a34a; }
  .dot.off { background: #dc2626; }
  .warning { margin: 12px 0 0; color: #9a3412; font-weight: 600; }
  .row { display: flex; justify-content: space-between; gap: 16px; padding: 11px 0;
         border-top: 1px solid #e6ebf2; font-size: 14px; }
  .label { color: #64748b; }
  .value { font-weight: 600; text-align: right; }
  .footer { padding: 14px 24px 20px; font-size: 13px; color: #64748b; }
  .footer a { color: #0F3D6E; margin-right: 16px; font-weight: 600; text-decoration: none; }
  .footer p { margin: 10px 0 0; }
</style>
</head>
<body>
<main class="card">
  <header class="band">
    <svg viewBox="0 0 44 44" aria-hidden="true">
      <rect x="2" y="2" width="40" height="40" rx="10" fill="rgba(255,255,255,0.18)"/>
      <rect x="13" y="9" width="18" height="9" rx="1.5" fill="#fff"/>
      <rect x="9" y="17" width="26" height="12" rx="3" fill="#fff"/>
      <rect x="14" y="25" width="16" height="11" rx="1.5" fill="#1DD4C8" stroke="#fff" stroke-width="2"/>
      <path d="M17 29h10M17 32.5h7" stroke="#0F3D6E" stroke-width="1.6" stroke-linecap="round"/>
    </svg>
    <div><div class="brand">Tavrel</div><div class="sub">Print Agent</div></div>
  </header>
  <section class="content">
    <div class="state"><span id="dot" class="dot"></span><span id="state">Running</span></div>
    <div class="row"><span class="label">Version</span><span class="value">v{{VERSION}}</span></div>
    <div class="row"><span class="label">Address</span><span class="value">127.0.0.1:{{PORT}}</span></div>
    <div class="row"><span class="label">Start automatically at logon</span><span class="value">{{AUTOSTART}}</span></div>
    <div class="row"><span class="label">Printers detected</span><span class="value">{{PRINTERS}}</span></div>
    <div class="row"><span class="label">Print token</span><span class="value">{{TOKEN}}</span></div>
    <div class="row"><span class="label">Job ids saved across restarts</span><span class="value" id="job-ids">{{JOB_IDS}}</span></div>
{{WARNING}}  </section>
  <footer class="footer">
    <a href="/health">Health</a><a href="/printers">Printers</a>
    <p>{{RUNS}}</p>
  </footer>
</main>
<script>
  // The raw query value, as the agent compares it: no percent-decoding, no "+" to space.
  function queryToken() {
    for (const piece of location.search.slice(1).split("&")) {
      const eq = piece.indexOf("=");
      if (eq >= 0 && piece.slice(0, eq) === "token") return piece.slice(eq + 1);
    }
    return "";
  }
  const token = queryToken();
  function render(running) {
    document.getElementById("state").textContent = running ? "Running" : "Not responding";
    document.getElementById("dot").className = running ? "dot" : "dot off";
  }
  async function poll() {
    try {
      const headers = token ? { "x-tavrel-print-token": token } : {};
      const answer = await fetch("/health", { cache: "no-store", headers });
      render(answer.ok);
    } catch (e) {
      render(false);
    }
  }
  poll();
  setInterval(poll, 3000);
</script>
</body>
</html>
)HTML";

}  // namespace

std::string render_status_page(const StatusPageValues& values) {
    std::string page(PAGE_TEMPLATE);
    replace_all(page, "{{VERSION}}", VERSION);
    replace_all(page, "{{PORT}}",
                std::to_string(values.port) + (values.port_from_policy ? " (policy)" : ""));
    replace_all(page, "{{AUTOSTART}}", values.autostart);
    replace_all(page, "{{PRINTERS}}", values.printers);
    replace_all(page, "{{TOKEN}}", values.token);
    // It may carry a system's message (why the journal cannot be written).
    replace_all(page, "{{JOB_IDS}}", xml_escape(values.job_ids));
    replace_all(page, "{{WARNING}}",
                values.warning.empty() ? std::string()
                                       : "    <p class=\"warning\" id=\"warning\">" +
                                             xml_escape(values.warning) + "</p>\n");
    replace_all(page, "{{RUNS}}",
                values.in_terminal
                    ? "This agent runs in a terminal window: closing that window stops it. "
                      "Closing this page does not stop it."
                    : "This agent runs in the background. Closing this page does not stop it.");
    return page;
}

}  // namespace tavrel
