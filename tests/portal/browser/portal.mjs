// The web portal in a real browser: a daemon (development run, stand-in core) and
// headless chromium, both inside the network namespace run.sh made, where the daemon's
// capture rules are real and nothing leaves. Screenshots of every tab at phone and
// desktop width go to WORK/screenshots.
// Usage: node portal.mjs WORK_DIR DORV_PROGRAM STANDIN_XRAY
import { execFileSync, spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";

const [work, program, xray] = process.argv.slice(2);
const require = createRequire(path.join(work, "package.json"));
const { chromium } = require("playwright-core");

const shots = path.join(work, "screenshots");
fs.rmSync(shots, { recursive: true, force: true });
fs.mkdirSync(shots, { recursive: true });

let failures = 0;
let passed = 0;
const started = Date.now();
// Each line carries the seconds since the start, to see where a slow run spends them.
function check(ok, what) {
  const at = `[${((Date.now() - started) / 1000).toFixed(1).padStart(5)}s] `;
  if (ok) {
    passed++;
    console.log("ok   " + at + what);
  } else {
    failures++;
    console.log("FAIL " + at + what);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const HOSTILE = "<img src=x onerror=alert(1)>";
const UUID = "0b5a8c1e-2a4e-4a6e-9d3c-1f2e3d4c5b6a";

// Servers of the test's own on loopback: a subscription, and a TLS server whose
// certificate the test can swap (for the pin and its replacement).
const subServer = http.createServer((req, res) => {
  const links = [`vless://${UUID}@127.0.0.1:7001#Sub%20one`, `vless://${UUID}@127.0.0.1:7002#Sub%20two`];
  res.end(Buffer.from(links.join("\n")).toString("base64"));
});
await new Promise((r) => subServer.listen(0, "127.0.0.1", r));
const subURL = `http://127.0.0.1:${subServer.address().port}/sub`;
function certificate(name) {
  const key = path.join(work, name + ".key"), crt = path.join(work, name + ".crt");
  execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=example.test/O=" + name], { stdio: "ignore" });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(crt) };
}
const tlsServer = tls.createServer(certificate("first"), (s) => s.end());
tlsServer.on("tlsClientError", () => {});
await new Promise((r) => tlsServer.listen(9443, "127.0.0.1", r));
// The data check of a connect: a TLS handshake with its fixed target, which run.sh
// put on this namespace's loopback. And a site there that sends a steady stream, so
// the status shows traffic through the server.
const checkTarget = tls.createServer(certificate("check"), (s) => s.end());
checkTarget.on("tlsClientError", () => {});
await new Promise((r) => checkTarget.listen(443, "1.1.1.1", r));
const SITE_PORT = 8080;
const site = net.createServer((c) => {
  c.on("error", () => {});
  const chunk = Buffer.alloc(64 * 1024, 120);
  let left = 40;
  const tick = setInterval(() => {
    if (left-- <= 0 || c.destroyed) return clearInterval(tick), c.end();
    c.write(chunk);
  }, 100);
  c.on("close", () => clearInterval(tick));
});
await new Promise((r) => site.listen(SITE_PORT, "1.1.1.1", r));
// Proxy servers for the latency test: two relay like a SOCKS5 server (the stand-in
// core speaks SOCKS5 to a server in place of the real protocol), one of them slowly;
// one answers but speaks no protocol.
const SLOW_MS = 2500;
const socksRelay = (wait) => net.createServer((c) => {
  c.on("error", () => {});
  c.once("data", () => setTimeout(() => {
    if (c.destroyed) return;
    c.write(Buffer.from([5, 0]));
    c.once("data", (req) => {
      let host, off;
      if (req[3] === 1) [host, off] = [`${req[4]}.${req[5]}.${req[6]}.${req[7]}`, 8];
      else if (req[3] === 3) [host, off] = [req.subarray(5, 5 + req[4]).toString(), 5 + req[4]];
      else return c.destroy();
      const up = net.connect(req.readUInt16BE(off), host, () => {
        c.write(Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]));
        up.pipe(c);
        c.pipe(up);
      });
      up.on("error", () => c.end(Buffer.from([5, 5, 0, 1, 0, 0, 0, 0, 0, 0])));
    });
  }, wait));
});
const relay = socksRelay(0), slowRelay = socksRelay(SLOW_MS);
const garbage = net.createServer((c) => {
  c.on("error", () => {});
  c.once("data", () => c.end("HTTP/1.1 400 Bad Request\r\n\r\n"));
});
await new Promise((r) => relay.listen(0, "127.0.0.1", r));
await new Promise((r) => slowRelay.listen(0, "127.0.0.1", r));
await new Promise((r) => garbage.listen(0, "127.0.0.1", r));
const portalPort = await freePort();
const apiPort = await freePort();
const socksPort = await freePort();
const root = fs.mkdtempSync(path.join(os.tmpdir(), "dorv-browser-"));
fs.mkdirSync(path.join(root, "etc/dorv"), { recursive: true });
fs.writeFileSync(
  path.join(root, "etc/dorv/config.json"),
  JSON.stringify({
    settings: { portal_port: portalPort, api_port: apiPort, socks_port: socksPort, xray_bin: xray, mode: "redirect",
      active: "p0000beef" },
    profiles: [
      { id: "p0000beef", name: HOSTILE, proto: "vless", address: "127.0.0.1", port: 9, uuid: UUID },
    ],
    // The latency test reaches the probe address of the first group: the TLS server.
    groups: [
      { id: "g0000cafe", name: "Local", strategy: "leastPing", members: ["p0000beef"],
        probe_url: "https://127.0.0.1:9443/generate_204" },
    ],
  }),
);
const daemonLog = fs.openSync(path.join(work, "daemon.log"), "w");
const daemon = spawn(program, ["daemon", "-no-restore"], {
  env: { ...process.env, DORV_ROOT: root, XRAY_STANDIN_VIA_SERVER: "1" },
  stdio: ["ignore", daemonLog, daemonLog],
});
const base = `http://127.0.0.1:${portalPort}`;

async function waitForPortal() {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(base + "/portal/whoami");
      if (r.ok) return true;
    } catch (_) {}
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

let browser, lastPage, lastErrors = [];
try {
  if (!(await waitForPortal())) throw new Error("the daemon's portal did not come up; see daemon.log");
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: process.getuid() === 0 ? ["--no-sandbox"] : [],
  });
  await run(browser);
} catch (e) {
  if (lastPage) await lastPage.screenshot({ path: path.join(shots, "failure.png"), fullPage: true }).catch(() => {});
  if (lastErrors.length) console.log("script errors: " + lastErrors.join(" | "));
  failures++;
  console.log("FAIL " + (e.stack || e));
} finally {
  if (browser) await browser.close();
  daemon.kill("SIGTERM");
  await new Promise((r) => daemon.once("exit", r));
  subServer.close();
  tlsServer.close();
  checkTarget.close();
  site.close();
  relay.close();
  slowRelay.close();
  garbage.close();
  fs.rmSync(root, { recursive: true, force: true });
}
console.log(`screenshots in ${shots}`);
console.log(`${passed} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);

// The firewall rules of this namespace.
function nftRules() {
  try {
    return execFileSync("nft", ["list", "tables"], { encoding: "utf8" });
  } catch (e) {
    return "nft failed: " + e.message;
  }
}

// Fetches from host:port through the SOCKS5 port of the core; the bytes that came.
function pull(port, host, dport) {
  return new Promise((resolve) => {
    let got = 0, stage = 0;
    const c = net.connect(port, "127.0.0.1", () => c.write(Buffer.from([5, 1, 0])));
    c.setTimeout(15000, () => c.destroy());
    c.on("error", () => {});
    c.on("close", () => resolve(got));
    c.on("data", (d) => {
      if (stage === 0) {
        stage = 1;
        const req = Buffer.from([5, 1, 0, 1, ...host.split(".").map(Number), dport >> 8, dport & 255]);
        return c.write(req);
      }
      if (stage === 1) {
        stage = 2;
        if (d[1] !== 0) return c.destroy();
        d = d.subarray(10);
      }
      got += d.length;
    });
  });
}

async function run(browser) {
  const ctx = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: "tr-TR" });
  const page = await ctx.newPage();
  page.setDefaultTimeout(10000);

  // Nothing but the portal may be asked for, and no script of ours may break.
  const outside = [];
  await page.route("**/*", (route) => {
    const u = route.request().url();
    if (u.startsWith(base + "/")) return route.continue();
    outside.push(u);
    return route.abort();
  });
  const pageErrors = lastErrors;
  lastPage = page;
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  const alerts = [];
  const confirms = [];
  page.on("dialog", async (d) => {
    if (d.type() === "alert") alerts.push(d.message());
    if (d.type() === "confirm") confirms.push(d.message());
    await d.accept();
  });

  const tabs = ["status", "servers", "settings", "config", "log", "about"];
  const openTab = async (name) => {
    await page.click(`[data-tab=${name}]`);
    await page.waitForSelector(`#tab-${name}:not([hidden])`);
  };
  const shoot = async (name) => page.screenshot({ path: path.join(shots, name + ".png"), fullPage: true });
  // A definition list as label -> value.
  const dlMap = (sel) =>
    page.$eval(sel, (dl) => Object.fromEntries([...dl.querySelectorAll("dt")].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent])));

  // First visit: the setup page.
  await page.goto(base + "/");
  check(await page.isVisible("#again"), "first visit shows the setup page");
  await shoot("setup-desktop");
  await page.fill("#password", "correct horse");
  await page.fill("#again", "correct horsf");
  await page.click("#submit");
  check((await page.textContent("#error")).includes("aynı değil"), "setup refuses two different passwords");
  await page.fill("#again", "correct horse");
  await Promise.all([page.waitForSelector("#toggle:not([disabled])"), page.click("#submit")]);
  check(await page.isVisible("nav.tabs"), "setting the password opens the application");

  // Sign out, then a wrong and a right password.
  await Promise.all([page.waitForSelector("#password"), page.click("#logout")]);
  check(!(await page.isVisible("#again")), "after signing out the login page is shown");
  await page.fill("#password", "wrong password");
  await page.click("#submit");
  await page.waitForSelector("#error:not([hidden])");
  check((await page.textContent("#error")) === "Parola yanlış.", "a wrong password shows the error");
  await shoot("login-desktop");
  await page.fill("#password", "correct horse");
  await Promise.all([page.waitForSelector("#toggle:not([disabled])"), page.click("#submit")]);
  check(await page.isVisible("#tab-status"), "the right password signs in");

  // Status: connect to the stored server, which nobody answers: the data check fails
  // and the banner shows the recorded failure.
  await page.click("#toggle");
  await page.waitForSelector("#banner:not([hidden])", { timeout: 30000 });
  const bannerText = await page.textContent("#banner");
  check(/no data passes/.test(bannerText), "after a connect the banner shows the failure: " + bannerText.trim().slice(0, 120));
  await page.waitForFunction(() => document.querySelector("#connList dd") !== null);
  const connText = await page.textContent("#connList");
  check(connText.includes("redirect"), "the status shows the mode");
  check((await page.textContent("#devList")).includes("1.8"), "the status shows the core's version");
  await page.waitForTimeout(6500); // two more polls for the chart
  check((await page.getAttribute("#pDown", "d")).startsWith("M"), "the throughput chart draws the polls");

  // Each section below goes on when the one before it failed.
  const section = async (name, f) => {
    try {
      await f();
    } catch (e) {
      check(false, name + ": " + String(e.message || e).split("\n")[0]);
      await page.screenshot({ path: path.join(shots, "failure-" + name + ".png"), fullPage: true }).catch(() => {});
    }
  };

  // Servers: an added server, and the hostile name as text.
  await section("servers", async () => {
  await openTab("servers");
  await page.fill("#importText", "vless://0b5a8c1e-2a4e-4a6e-9d3c-1f2e3d4c5b6a@127.0.0.1:8443?security=tls&sni=example.test#Added%20server");
  await page.click("#importForm [type=submit]");
  await page.waitForSelector("#profiles li:has-text('Added server')");
  check(true, "the servers list shows the added server");
  const names = await page.$$eval("#profiles .name", (els) => els.map((e) => e.textContent));
  check(names.includes(HOSTILE), "a hostile server name shows as text");
  check((await page.$$("#profiles img")).length === 0, "the hostile name made no element");
  // The editor saves the whole profile with the edited fields.
  const added = page.locator("#profiles li", { hasText: "Added server" });
  await added.locator("button", { hasText: "Düzenle" }).click();
  await added.locator("input[name=port]").fill("9443");
  await added.locator("select[name=fingerprint]").selectOption("firefox");
  check(await added.locator("input[name=pin_auto]").isHidden(), "pin_auto is not offered for a server TLS can verify");
  await shoot("servers-editor-desktop");
  await added.locator("button[type=submit]").click();
  await page.waitForSelector("#profiles li:has-text('127.0.0.1:9443')");
  check(true, "an edited server is saved");

  // Ping, and pinning the certificate: the first pin is stored; a different one asks
  // first, showing what the server presents, and replaces the pin on yes.
  await added.locator("button", { hasText: "Ping" }).click();
  await added.locator(".tag.ping").waitFor();
  check(/^\d+ ms$/.test(await added.locator(".tag.ping").textContent()), "ping shows the milliseconds");
  await page.locator("#profiles li", { hasText: HOSTILE }).locator("button", { hasText: "Ping" }).click();
  await page.waitForSelector("#profiles li:has-text('yanıt yok')");
  check(true, "ping of a closed port shows no answer");
  await added.locator("button", { hasText: "Sertifikayı sabitle" }).click();
  await added.locator(".tag", { hasText: "sabitlendi" }).waitFor();
  check(true, "the first pin is stored");
  tlsServer.setSecureContext(certificate("second"));
  const asked = confirms.length;
  await page.waitForSelector("#toast", { state: "hidden" });
  await added.locator("button", { hasText: "Sertifikayı sabitle" }).click();
  for (let i = 0; i < 100 && confirms.length === asked; i++) await page.waitForTimeout(100);
  await page.waitForSelector("#toast:has-text('Sertifika sabitlendi')");
  check(confirms.some((c) => c.includes("O = second") || c.includes("second")), "a different certificate asks first and names it: " + (confirms[confirms.length - 1] || "").split("\n").slice(2, 4).join(" / "));
  await shoot("servers-pinned-desktop");

  // A subscription: added, listed with its servers, refreshed and deleted.
  await page.fill("#subURL", subURL);
  await page.fill("#subName", "Test feed");
  await page.click("#subForm [type=submit]");
  await page.waitForSelector("#subs li:has-text('Test feed')");
  check((await page.textContent("#profiles")).includes("Sub two"), "a subscription's servers are listed");
  await page.locator("#subs li", { hasText: "Test feed" }).locator("button", { hasText: "Yenile" }).click();
  await page.waitForSelector("#toast:has-text('2 sunucu')");
  check(true, "a subscription refreshes");
  await page.locator("#subs li", { hasText: "Test feed" }).locator("button", { hasText: "Sil" }).click();
  await page.waitForSelector("#subs li.empty");
  check(!(await page.textContent("#profiles")).includes("Sub two"), "deleting a subscription removes its servers");
  });

  // The latency of every server: both figures per server, coloured by how they went,
  // and the list sorted by the real delay.
  await section("latency", async () => {
  await openTab("servers");
  await page.fill("#importText", [
    `vless://${UUID}@127.0.0.1:${relay.address().port}?security=none#Fast%20relay`,
    `vless://${UUID}@127.0.0.1:${slowRelay.address().port}?security=none#Slow%20relay`,
    `vless://${UUID}@127.0.0.1:${garbage.address().port}?security=none#Broken%20protocol`,
  ].join("\n"));
  await page.click("#importForm [type=submit]");
  await page.waitForSelector("#profiles li:has-text('Broken protocol')");
  await page.click("#latGo");
  check((await page.textContent("#latGo")) === "Ölçülüyor…", "the button says the test is running");
  // The figures show as they come: the fast server's while the slow one's is still to come.
  const early = await (await page.waitForFunction(() => {
    const delay = (name) => [...document.querySelectorAll("#profiles li")]
      .find((li) => li.querySelector(".name")?.textContent === name)?.querySelector(".tag.lat[data-fig=delay]");
    const fast = delay("Fast relay"), slow = delay("Slow relay");
    return /ms$/.test(fast?.textContent || "") && slow?.textContent.endsWith("…") && slow.classList.contains("lat-wait") &&
      { msg: document.querySelector("#latMsg").textContent, busy: document.querySelector("#latGo").disabled };
  }, null, { timeout: 15000 })).jsonValue();
  check(early.busy && /^\d\/\d+ sunucu ölçüldü…$/.test(early.msg), "figures show as they come while the test runs: " + early.msg);
  await shoot("servers-latency-running-desktop");
  await page.waitForSelector("#latGo:not([disabled])", { timeout: 60000 });
  const fig = async (name, which) => {
    const tag = page.locator("#profiles li", { hasText: name }).locator(`.tag.lat[data-fig=${which}]`);
    return { text: await tag.textContent(), cls: await tag.getAttribute("class") };
  };
  const fastDelay = await fig("Fast relay", "delay");
  check(/^gecikme \d+ ms$/.test(fastDelay.text) && /lat-(fast|slow)/.test(fastDelay.cls),
    "a working server shows its real delay: " + fastDelay.text);
  const brokenDelay = await fig("Broken protocol", "delay"), brokenTCP = await fig("Broken protocol", "tcp");
  check(brokenDelay.text === "gecikme başarısız" && brokenDelay.cls.includes("lat-bad"),
    "a server that accepts TCP but not the protocol fails the real delay");
  check(/^TCP \d+ ms$/.test(brokenTCP.text) && !brokenTCP.cls.includes("lat-bad"), "and still shows its TCP time");
  const gone = await fig(HOSTILE, "tcp");
  check(gone.cls.includes("lat-bad"), "a closed port fails both figures");
  const slowDelay = await fig("Slow relay", "delay");
  check(/^gecikme \d+ ms$/.test(slowDelay.text) && slowDelay.cls.includes("lat-slow"), "a slow server's delay is marked slow: " + slowDelay.text);
  check(/2\/\d+ sunucu veri taşıdı/.test(await page.textContent("#latMsg")), "the summary counts the servers that carried data");
  await page.selectOption("#latSort", "delay");
  const order = await page.$$eval("#profiles .name", (els) => els.map((e) => e.textContent));
  check(order[0] === "Fast relay", "sorting by the real delay puts the working server first: " + order.join(", "));
  await shoot("servers-latency-desktop");
  await page.setViewportSize({ width: 390, height: 844 });
  await shoot("servers-latency-phone");
  await page.setViewportSize({ width: 1280, height: 800 });
  });

  // A real connection, chosen on the servers tab: the header and the status tab say
  // so, traffic through the server shows as rates and totals, and a disconnect takes
  // it all back, capture rules included.
  await section("connected", async () => {
  await openTab("servers");
  const relayItem = page.locator("#profiles li", { hasText: "Fast relay" });
  await relayItem.locator("button", { hasText: "Bağlan" }).click();
  await page.waitForSelector("#state.on", { timeout: 30000 });
  check((await page.textContent("#stateText")) === "Bağlı" && (await page.textContent("#stateName")) === "Fast relay",
    "after a connect the header says connected and names the server");
  check((await page.textContent("#toggle")) === "Bağlantıyı kes", "and its button disconnects");
  check(await relayItem.locator(".tag.use").isVisible(), "the servers list marks the server in use");
  check(/table (ip|inet) dorv/.test(nftRules()), "the capture rules are installed");
  await openTab("status");
  const flow = pull(socksPort, "1.1.1.1", SITE_PORT);
  await page.waitForFunction(() => /[1-9]/.test(document.querySelector("#rDown").textContent), null, { timeout: 15000 });
  check(true, "traffic through the server shows as a download rate: " + (await page.textContent("#rDown")));
  await shoot("status-connected-desktop");
  await page.setViewportSize({ width: 390, height: 844 });
  await shoot("status-connected-phone");
  await page.setViewportSize({ width: 1280, height: 800 });
  const got = await flow;
  await page.waitForFunction(() => /MB/.test(document.querySelector("#connList").textContent), null, { timeout: 15000 });
  const conn = await dlMap("#connList");
  check(conn["Hedef"] === "Fast relay", "the status names the server: " + conn["Hedef"]);
  check(conn["Mod"] === "redirect", "the status shows the mode");
  check(/^\d+ (sn|dk)$/.test(conn["Süre"] || ""), "the status shows the uptime: " + conn["Süre"]);
  check(got === 40 * 65536 && conn["Toplam indirilen"] === "2.50 MB", `the totals count the traffic: ${conn["Toplam indirilen"]} (${got} bytes)`);
  const dev = await dlMap("#devList");
  check(dev["Güvenlik duvarı"] === "nftables" && dev["LAN aygıtı"] === "br-lan", "the status names the firewall and the LAN");
  check(await page.isHidden("#banner"), "no failure is shown while connected");

  await page.click("#toggle");
  await page.waitForSelector("#state:not(.on):not(.half)", { timeout: 30000 });
  check((await page.textContent("#stateText")) === "Bağlı değil" && (await page.textContent("#stateName")) === "",
    "a disconnect turns the header back");
  check((await page.textContent("#toggle")) === "Bağlan", "and its button connects again");
  check((await dlMap("#connList"))["Süre"] === "—", "the status shows no uptime when disconnected");
  check(!/dorv/.test(nftRules()), "the capture rules are gone");
  });

  // Settings: a change that persists across a reload.
  await section("settings", async () => {
  await openTab("settings");
  await page.waitForSelector("input[name=mode]:checked");
  const wasAuto = await page.isChecked("#autoConnect");
  await page.setChecked("#autoConnect", !wasAuto);
  await page.selectOption("#dnsPick", "tls://9.9.9.9");
  await page.click("#setForm [type=submit]");
  await page.waitForSelector("#setMsg.ok");
  await page.reload();
  await openTab("settings");
  await page.waitForSelector("input[name=mode]:checked");
  check((await page.isChecked("#autoConnect")) === !wasAuto, "a settings change persists across a reload");
  check((await page.inputValue("#dnsPick")) === "tls://9.9.9.9", "the chosen resolver persists across a reload");
  await page.fill("#pwCur", "not the password");
  await page.fill("#pwNew", "a new password");
  await page.fill("#pwAgain", "a new password");
  await page.click("#pwForm [type=submit]");
  await page.waitForSelector("#pwMsg.err");
  check((await page.textContent("#pwMsg")) === "the current password is wrong", "a wrong current password is shown, not a reload");
  });

  // Devices: added, its policy changed, refused when the address is not one, removed.
  await section("devices", async () => {
  await openTab("settings");
  await page.waitForSelector("#devices li.empty");
  await page.fill("#devAddr", "02-00-5E-10-00-03");
  await page.fill("#devName", "Salon TV");
  await page.selectOption("#devPolicy", "direct");
  await page.click("#devForm [type=submit]");
  await page.waitForSelector("#devices li:has-text('Salon TV')");
  const tv = page.locator("#devices li", { hasText: "Salon TV" });
  check((await tv.locator("select").inputValue()) === "direct", "a new device shows its policy");
  await tv.locator("select").selectOption("proxy");
  await page.waitForFunction(async () => {
    const r = await fetch("/api/devices");
    const list = await r.json();
    return list.length === 1 && list[0].policy === "proxy";
  });
  check(true, "a device's policy changes from its list entry");
  await page.fill("#devAddr", "192.168.1.0/24");
  await page.click("#devForm [type=submit]");
  await page.waitForSelector("#toast.bad:has-text('is not a MAC address')");
  check(true, "an address that is not one is refused with the daemon's message");
  await page.selectOption("#devDefault", "direct");
  await page.waitForSelector("#toast:not(.bad)");
  await page.reload();
  await openTab("settings");
  await page.waitForSelector("#devices li:has-text('Salon TV')");
  check((await page.inputValue("#devDefault")) === "direct", "the policy of other devices persists across a reload");
  await page.locator("#devices li", { hasText: "Salon TV" }).locator("button", { hasText: "Sil" }).click();
  await page.waitForSelector("#devices li.empty");
  check(true, "a device is removed");
  });

  // Configuration: bad JSON is refused with its line and column.
  await section("config", async () => {
  await openTab("config");
  await page.waitForFunction(() => document.querySelector("#cfgText").value.includes('"settings"'));
  await page.fill("#cfgText", '{\n  "settings": {,\n}');
  await page.click("#cfgCheck");
  await page.waitForSelector("#cfgMsg.err");
  const cfgMsg = await page.textContent("#cfgMsg");
  check(/line 2, column \d+/.test(cfgMsg), "the configuration editor names the line and column: " + cfgMsg);
  });

  // Log and About.
  await section("log", async () => {
  await openTab("log");
  await page.waitForSelector("#logList li");
  check((await page.textContent("#logList")).includes("starting"), "the log shows the daemon's lines");
  await openTab("about");
  await page.waitForFunction(() => document.querySelector("#aboutList dd") !== null);
  check((await page.textContent("#aboutList")).includes("dev"), "the about tab shows the version");
  });

  // Every tab at desktop and phone width.
  if (await page.isVisible("#bClose")) await page.click("#bClose");
  await page.reload();
  for (const [label, size] of [["desktop", { width: 1280, height: 800 }], ["phone", { width: 390, height: 844 }]]) {
    await page.setViewportSize(size);
    for (const t of tabs) {
      await openTab(t);
      if (t === "status") await page.waitForSelector("#connList dd");
      await page.waitForTimeout(600);
      await shoot(`${t}-${label}`);
    }
  }

  // The language: English, and it stays after a reload.
  await page.click("[data-lang=en]");
  check((await page.textContent("[data-tab=status]")) === "Status", "the EN switch turns the page into English");
  await page.reload();
  await page.waitForSelector("#toggle:not([disabled])");
  check((await page.textContent("[data-tab=status]")) === "Status", "the language survives a reload");
  await openTab("status");
  await page.waitForTimeout(600);
  await shoot("status-phone-en");

  // The login page at phone width.
  await page.click("#logout");
  await page.waitForSelector("#password");
  await shoot("login-phone");

  check(outside.length === 0, "no request left the portal: " + outside.join(" "));
  check(alerts.length === 0, "no script ran from the data: " + alerts.join(" "));
  check(pageErrors.length === 0, "no script errors: " + pageErrors.join(" | "));
  await ctx.close();
}
