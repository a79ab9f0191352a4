/*
 * Holds the status page as two constant halves of HTML, and joins them around a JSON text to make
 * one document. The first half ends just inside the script element with id "state", so the JSON
 * becomes that element's content; the second half closes it and carries the code that draws. In
 * the browser the figures are drawn once from the page's own JSON, then from the JSON inside each
 * newly fetched copy of the page. The server side keeps no state between calls, and the members
 * that the script reads from the JSON must match what the caller puts there.
 */
#include "metrics/status_page.h"

#include <string_view>

namespace cr::metrics {
namespace {

// The page draws itself from the JSON in the "state" element, then fetches itself again every
// two seconds and redraws from the new copy's state. No external asset, no framework.
constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>create-room status</title>
<link rel="icon" href="data:,">
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; background: #fafafa; }
h1 { font-size: 1.4em; margin: 0 0 .3em; }
.meta span { margin-right: 1.5em; white-space: nowrap; display: inline-block; }
.ok { color: #176c2e; } .bad { color: #b3261e; font-weight: 600; }
table { border-collapse: collapse; margin: 1em 0; background: #fff; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: right; }
th { background: #eee; } td.text { text-align: left; max-width: 40em; overflow-wrap: anywhere; }
td.name, th.name { text-align: left; white-space: nowrap; }
canvas { background: #fff; border: 1px solid #ccc; }
</style>
</head>
<body>
<h1>create-room</h1>
<div class="meta" id="meta"></div>
<div class="meta" id="identity"></div>
<h2>Partitions</h2>
<table id="partitions">
<thead><tr><th class="name">topic</th><th>partition</th><th>recorded offset</th><th>high watermark</th>
<th>lag</th><th>paused</th><th>since last row</th><th>last error</th></tr></thead>
<tbody></tbody>
</table>
<h2>Rows per second</h2>
<canvas id="rate" width="720" height="220"></canvas>
<script type="application/json" id="state">)html";

constexpr std::string_view kTail = R"html(</script>
<script>
"use strict";
function text(v) { return v === null || v === undefined || v < 0 ? "\u2013" : String(v); }
function age(s) {
  if (s === null || s < 0) return "\u2013";
  if (s < 120) return s.toFixed(0) + " s";
  if (s < 7200) return (s / 60).toFixed(0) + " min";
  return (s / 3600).toFixed(1) + " h";
}
function cell(row, value, cls) {
  const td = row.insertCell();
  td.textContent = value;
  if (cls) td.className = cls;
}
function spans(id, items) {
  const line = document.getElementById(id);
  line.replaceChildren();
  for (const [t, cls] of items) {
    const span = document.createElement("span");
    span.textContent = t;
    if (cls) span.className = cls;
    line.appendChild(span);
  }
}
function clock(seconds) {
  return new Date(seconds * 1000).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC");
}
function drawMeta(s) {
  spans("meta", [
    ["version " + s.version, ""], ["up " + age(s.uptime), ""],
    ["rows " + s.rows, ""], ["messages " + s.received, ""],
    [s.healthy ? "healthy" : s.health, s.healthy ? "ok" : "bad"],
    [s.ready ? "ready" : s.readiness, s.ready ? "ok" : "bad"],
    ["as of " + clock(s.now), ""]]);
  spans("identity", [
    ["group " + s.group, ""], ["instance " + (s.instance || "\u2013 (dynamic member)"), ""],
    ["topic " + s.topic, ""], ["brokers " + s.brokers.join(", "), ""],
    ["database " + s.database, ""]]);
}
function drawPartitions(s) {
  const body = document.querySelector("#partitions tbody");
  body.replaceChildren();
  for (const p of s.partitions) {
    const row = body.insertRow();
    cell(row, p.topic, "name");
    cell(row, p.partition);
    cell(row, text(p.offset));
    cell(row, text(p.high));
    cell(row, text(p.lag));
    cell(row, p.paused ? "yes" : "no", p.paused ? "bad" : "");
    cell(row, age(p.sinceRow));
    cell(row, p.error ? p.error + " (" + age(p.sinceError) + " ago)" : "", "text");
  }
}
// The step of an axis from 0 to at least `top` in about four steps: 1, 2 or 5 times a power of
// ten, so that every tick is a round number.
function niceStep(top) {
  const rough = top / 4;
  const power = Math.pow(10, Math.floor(Math.log10(rough)));
  for (const m of [1, 2, 5, 10]) {
    if (m * power >= rough) return m * power;
  }
  return 10 * power;
}
function drawRate(s) {
  const canvas = document.getElementById("rate");
  const g = canvas.getContext("2d");
  const w = canvas.width, h = canvas.height, left = 60, bottom = 20, topMargin = 20;
  g.clearRect(0, 0, w, h);
  const span = 300;
  let highest = 0;
  for (const [, r] of s.rate) highest = Math.max(highest, r);
  const step = niceStep(Math.max(highest, 1));
  const top = step * Math.max(1, Math.ceil(highest / step));
  const digits = step < 1 ? Math.ceil(-Math.log10(step)) : 0;
  const plot = h - bottom - topMargin;
  const ticks = [];
  g.strokeStyle = "#ccc";
  g.fillStyle = "#555";
  g.font = "11px sans-serif";
  g.fillText("rows/s", 4, 12);
  for (let v = 0; v <= top + step / 2; v += step) {
    const y = topMargin + plot * (1 - v / top) + 0.5;
    const label = v.toFixed(digits);
    ticks.push(label);
    g.beginPath(); g.moveTo(left, y); g.lineTo(w, y); g.stroke();
    g.fillText(label, 4, y + 4);
  }
  for (let m = 0; m <= 5; m++) {
    const x = left + (w - left) * (1 - m * 60 / span);
    g.fillText(m === 0 ? "now" : "-" + m + " min", Math.min(x, w - 30), h - 5);
  }
  canvas.dataset.ticks = ticks.join(" ");
  canvas.setAttribute("aria-label", "rows per second over the last 5 minutes, axis in rows/s: " +
                      ticks.join(", "));
  g.strokeStyle = "#1f5fbf";
  g.lineWidth = 2;
  g.beginPath();
  let started = false;
  for (const [t, r] of s.rate) {
    const x = left + (w - left) * (1 + t / span);
    const y = topMargin + plot * (1 - r / top);
    if (x < left) continue;
    if (started) { g.lineTo(x, y); } else { g.moveTo(x, y); started = true; }
  }
  g.stroke();
}
function draw(s) { drawMeta(s); drawPartitions(s); drawRate(s); }
function stateOf(doc) { return JSON.parse(doc.getElementById("state").textContent); }
async function refresh() {
  try {
    const reply = await fetch("/", {cache: "no-store"});
    if (reply.ok) {
      const doc = new DOMParser().parseFromString(await reply.text(), "text/html");
      draw(stateOf(doc));
    }
  } catch (e) {
    document.getElementById("meta").textContent = "the service does not answer";
  }
}
draw(stateOf(document));
setInterval(refresh, 2000);
</script>
</body>
</html>
)html";

}  // namespace

// The JSON goes in verbatim, with no escaping or check here, so the caller must keep the rule on
// "<": a closing script tag inside a string would end the state element early. The text must also
// be complete JSON. With an empty one, JSON.parse throws on the first draw, before setInterval is
// reached, and the page neither shows figures nor refreshes. In a page already running, the same
// error is caught in refresh, which shows "the service does not answer" until a later fetch
// succeeds.
std::string RenderStatusPage(std::string_view state_json) {
  std::string page;
  // The exact sum of the three sizes, so the appends below fill one allocation instead of growing
  // the string step by step.
  page.reserve(kHead.size() + state_json.size() + kTail.size());
  // The order matters: the state element has to come before the drawing script, which looks it up
  // as soon as it runs.
  page.append(kHead).append(state_json).append(kTail);
  return page;
}

}  // namespace cr::metrics
