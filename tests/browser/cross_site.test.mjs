// Pages of another site cannot change the decoder's settings through the operator's browser.
//
// Starts sonmarix-decoder with its own HOME and serves a foreign page from a second web server of the
// test's own, on another port and another host name ("attacker.test"). Headless Chromium resolves the
// machine's own name and attacker.test to the loopback address (--host-resolver-rules), so that it reaches
// the decoder as a station does, by its name, and by a second loopback address (127.0.0.2) as by a LAN
// address; for such plain http:// addresses the browser sends neither Origin nor Sec-Fetch-Site with an
// image, a script, a no-cors fetch, a GET form, a frame or a navigation. The foreign page tries each of
// them against the JSON interface (the delay, the whitelist) and the update stream (the decoder switch),
// tries a fetch with the header that a change needs (it takes a CORS preflight, which the decoder never
// grants) and tries to read the JSON interface. The settings stay as they were, in the decoder and in
// the settings file after the autosave; the single-page GUI (over its WebSocket and over plain requests),
// the classic GUI over plain requests and a remote-control call with the documented header still change
// them.
//
// usage: node cross_site.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
    AUTOSAVE_WAIT_MS, check, decoderHome, finishDecoder, foreignSite, httpGetWhileBusy, inBrowser, requireBrowser,
    runTest, sleep, startDecoder, waitFor, webServerAnswers,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node cross_site.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const ID = { delay: 4648, decoderEnabled: 4646, whitelist: 4121, tilt: 461, fmOutputPage: 10191 };
const START_DELAY = "0.500000";
const WHITELIST = "127.0.0.0/8";
// The decoder serves the names it has itself; a station's browser reaches it by one of them.
const OWN_NAME = os.hostname().toLowerCase();
const ATTACKER_NAME = "attacker.test";

const jsonPath = (object) => `/json-1/${encodeURIComponent(JSON.stringify(object))}`;

// The values of the parameters, read through the JSON interface (a read needs no header).
async function values(base, ids) {
    const object = Object.fromEntries(ids.map((id) => [String(id), {}]));
    const { status, body } = await httpGetWhileBusy(`${base}${jsonPath(object)}`);
    if (status !== 200) {
        return null;
    }
    const reply = JSON.parse(body);
    return Object.fromEntries(ids.map((id) => [id, reply[String(id)] ? reply[String(id)].value : undefined]));
}

// The foreign page: every way a page can send a GET to another site without asking it, each against
// the decoder at `target` with a value of its own, so that a change tells which way got through.
function attackPage(target, delays) {
    const change = (value) => `${target}${jsonPath({ [ID.delay]: { new_value: value } })}`;
    const script = `
        window.results = {};
        const change = ${JSON.stringify({
            image: change(delays.image), script: change(delays.script), fetch: change(delays.fetch),
            form: change(delays.form), iframe: change(delays.iframe), preflight: change(delays.preflight),
            whitelist: `${target}${jsonPath({ [ID.whitelist]: { new_value: "127.0.0.1 /0" } })}`,
            decoderOff: `${target}/update-1/${ID.decoderEnabled},0,0,0,1,0/`,
            read: `${target}${jsonPath({ [ID.whitelist]: {} })}`,
        })};
        new Image().src = change.image;
        new Image().src = change.whitelist;
        new Image().src = change.decoderOff;
        const s = document.createElement("script");
        s.src = change.script;
        document.head.appendChild(s);
        fetch(change.fetch, { mode: "no-cors" }).then(() => { results.fetch = "sent"; }, (e) => { results.fetch = String(e); });
        // The header a change needs: the browser asks first, and without the server's yes sends nothing.
        fetch(change.preflight, { headers: { "X-Requested-With": "XMLHttpRequest" } })
            .then(() => { results.preflight = "answered"; }, () => { results.preflight = "refused"; });
        // A read: the browser sends the page's origin, and the decoder answers nothing it could read.
        fetch(change.read).then((r) => r.text()).then((t) => { results.read = t; }, () => { results.read = "refused"; });
        const frame = document.createElement("iframe");
        frame.src = change.iframe;
        document.body.appendChild(frame);
        const sink = document.createElement("iframe");
        sink.name = "sink";
        document.body.appendChild(sink);
        const form = document.createElement("form");
        form.method = "GET";
        form.action = change.form;
        form.target = "sink";
        const field = document.createElement("input");
        field.type = "hidden";
        field.name = "x";
        field.value = "1";
        form.appendChild(field);
        document.body.appendChild(form);
        form.submit();
    `;
    return `<!DOCTYPE html><html><head><title>A page of another site</title></head><body><script>${script}</script></body></html>`;
}

// A page that sends the browser itself to the decoder.
function navigationPage(url) {
    return `<!DOCTYPE html><html><body><script>location.href = ${JSON.stringify(url)};</script></body></html>`;
}

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-cross-site-", artifactDir);
    fs.writeFileSync(settingsFile,
        `[Ardune Sonmarix Decoder]\nArdune Sonmarix Enabled=1\nArdune Sonmarix Port=${streamPort}\nDelay=0.5\n` +
        `[Web interface]\nEnable web interface=1\nPort=${webPort}\nWhitelist=${WHITELIST}\n`, { mode: 0o600 });
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const byAddress = `http://127.0.0.2:${webPort}`;

    const attacker = await foreignSite(ATTACKER_NAME);

    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/st`))) {
            return;
        }
        const before = await values(local, [ID.delay, ID.decoderEnabled, ID.whitelist, ID.tilt]);
        check(before !== null && before[ID.delay] === START_DELAY && before[ID.decoderEnabled] === "1" &&
              before[ID.whitelist] === WHITELIST, `the decoder starts with ${JSON.stringify(before)}`);

        const browser = await launch([OWN_NAME, ATTACKER_NAME]);

        // --- the foreign page, against the decoder by its name and by a LAN-like address ---
        const targets = [{ base: byName, first: 1.1 }, { base: byAddress, first: 2.1 }];
        for (const { base, first } of targets) {
            const delays = {};
            ["image", "script", "fetch", "form", "iframe", "preflight", "navigation"].forEach((way, i) => {
                delays[way] = (first + i / 10).toFixed(1);
            });
            const roundStart = await values(local, [ID.delay, ID.decoderEnabled, ID.whitelist]);
            const context = await browser.newContext();
            const page = await context.newPage();
            // A request counts as sent when the browser issues it. Its full headers come later, and a frame
            // whose answer the decoder's frame-ancestors blocks may never report them before its page
            // closes: they only tell what the browser sent, so a request is never waited for for them.
            const seen = [];
            page.on("request", (request) => {
                if (request.url().startsWith(base)) {
                    const entry = { way: `${request.method()} ${request.resourceType()}`, headers: "(headers not reported)" };
                    seen.push(entry);
                    request.allHeaders().then((headers) => {
                        entry.headers = `origin=${headers.origin || "-"} sec-fetch-site=${headers["sec-fetch-site"] || "-"}`;
                    }, () => {});
                }
            });
            await page.goto(attacker.page(`attack-${attacker.count()}`, attackPage(base, delays)), { waitUntil: "load" });
            await waitFor(() => page.evaluate(() => ["fetch", "preflight", "read"].every((k) => k in window.results)),
                          10000, 100);
            const results = await page.evaluate(() => window.results);
            check(results.preflight === "refused", `${base}: a fetch with the header was answered (${results.preflight})`);
            check(results.read === "refused", `${base}: the foreign page read "${results.read}"`);

            const navigation = attacker.page(`navigate-${attacker.count()}`,
                navigationPage(`${base}${jsonPath({ [ID.delay]: { new_value: delays.navigation } })}`));
            // The page leaves at once: its own load may never be reported.
            await page.goto(navigation, { waitUntil: "commit" }).catch(() => null);
            check(await waitFor(() => page.url().startsWith(`${base}/json-1/`), 10000, 100),
                  `${base}: the navigation did not reach the decoder (at ${page.url()})`);
            await sleep(500);
            console.log(`requests to ${base}:\n  ${seen.map((e) => `${e.way} ${e.headers}`).join("\n  ")}`);
            check(seen.length >= 9, `${base}: only ${seen.length} of the foreign page's requests were sent`);
            await context.close();

            const after = await values(local, [ID.delay, ID.decoderEnabled, ID.whitelist]);
            check(after !== null && after[ID.delay] === roundStart[ID.delay],
                  `${base}: the foreign page changed the delay to ${after && after[ID.delay]} ` +
                  `(the ways and their values: ${JSON.stringify(delays)})`);
            check(after !== null && after[ID.whitelist] === roundStart[ID.whitelist],
                  `${base}: the foreign page changed the whitelist to "${after && after[ID.whitelist]}"`);
            check(after !== null && after[ID.decoderEnabled] === roundStart[ID.decoderEnabled],
                  `${base}: the foreign page switched the decoder off`);
        }

        // --- a remote-control program: refused without the header, carried out with it ---
        const programPath = jsonPath({ [ID.delay]: { new_value: "0.75" } });
        const bare = await httpGetWhileBusy(`${byAddress}${programPath}`);
        check(bare.status === 403 && bare.body.includes("X-Requested-With"),
              `a change without the header got ${bare.status}: ${bare.body}`);
        check((await values(local, [ID.delay]))[ID.delay] === START_DELAY, "a change without the header was carried out");
        // The README's line, with curl where there is one.
        const readmeUrl = `${byAddress}/json-1/{"${ID.delay}":{"new_value":"0.75"}}`;
        if (fs.existsSync("/usr/bin/curl")) {
            const run = spawnSync("/usr/bin/curl", ["-s", "-g", "-H", "X-Requested-With: curl", readmeUrl], { encoding: "utf8" });
            check(run.status === 0 && run.stdout.includes(`"${ID.delay}"`), `curl got: ${run.stdout} ${run.stderr}`);
        } else {
            const reply = await httpGetWhileBusy(`${byAddress}${programPath}`, { "X-Requested-With": "node" });
            check(reply.status === 200, `a change with the header got ${reply.status}: ${reply.body}`);
        }
        check((await values(local, [ID.delay]))[ID.delay] === "0.750000", "the change with the header was not carried out");

        // --- the GUIs, reached by the name and the address as at a station ---
        const tiltNow = async () => (await values(local, [ID.tilt]))[ID.tilt];
        const errors = [];
        const watch = (page, label) => {
            page.on("pageerror", (error) => errors.push(`${label}: ${error.message}`));
            page.on("response", (response) => {
                // The classic headings' open and close images are named by the pages but not held by the
                // program: they are not found, as any file that is not there.
                if (response.status() >= 400 && !/\/image\/web__widget_(closed|opened)\.png$/.test(response.url())) {
                    errors.push(`${label}: ${response.status()} ${response.url()}`);
                }
            });
        };
        // The single-page GUI, over its WebSocket and with the WebSocket gone over plain requests.
        for (const { base, plain } of [{ base: byName, plain: false }, { base: byAddress, plain: true },
                                       { base: byName, plain: true }]) {
            const label = `single-page GUI at ${base}${plain ? " without WebSocket" : ""}`;
            const context = await browser.newContext();
            const page = await context.newPage();
            watch(page, label);
            if (plain) {
                await page.addInitScript(() => { delete window.WebSocket; });
            }
            await page.goto(`${base}/fm-output`, { waitUntil: "load" });
            await page.waitForSelector(`#w${ID.tilt}`, { timeout: 60000 }).catch(() => null);
            // A page whose request went two seconds without a reply gives its socket up, asks over plain
            // requests and opens the socket again a second later: on a busy machine the transport of one
            // moment may be that stopgap. A socket the server refuses leaves the page on plain requests
            // for good, and that still fails here.
            const want = plain ? "http" : "websocket";
            let link = null;
            await waitFor(async () => {
                link = await page.evaluate(() => window.SonmarixLink && { ...window.SonmarixLink.state }).catch(() => null);
                return link !== null && link.transport === want;
            }, 30000, 250);
            check(link !== null && link.transport === want,
                  `${label}: updates went over "${link && link.transport}" (the page's link: ${JSON.stringify(link)})`);
            const was = await tiltNow();
            await page.click(`label[for="w${ID.tilt}"]`).catch((e) => errors.push(`${label}: ${e.message}`));
            check(await waitFor(async () => (await tiltNow()) !== was, 10000, 200), `${label}: the switch changed nothing`);
            await context.close();
        }
        // The classic GUI's settings page over plain requests.
        {
            const label = `classic GUI at ${byName} without WebSocket`;
            const context = await browser.newContext();
            const page = await context.newPage();
            watch(page, label);
            await page.addInitScript(() => { delete window.WebSocket; });
            await page.goto(`${byName}/right/${ID.fmOutputPage},900`, { waitUntil: "load" });
            const ready = await waitFor(() => page.evaluate(() => typeof SonmarixGui !== "undefined" &&
                SonmarixGui.state.transport === "http" && SonmarixGui.state.replies >= 2), 15000);
            check(ready, `${label}: no update replies over plain requests`);
            const was = await tiltNow();
            await page.click(`#external_${ID.tilt} .box-text-checkbox`).catch((e) => errors.push(`${label}: ${e.message}`));
            check(await waitFor(async () => (await tiltNow()) !== was, 10000, 200), `${label}: the switch changed nothing`);
            await context.close();
        }
        check(errors.length === 0, `errors in the GUIs:\n  ${[...new Set(errors)].join("\n  ")}`);

        // --- the settings file once the autosave has run: the GUIs' and the program's changes only ---
        const tilt = await tiltNow();
        const want = [`Delay=0.75`, `Tilt correction - Enabled=${tilt}`, `Whitelist=${WHITELIST}`, "Ardune Sonmarix Enabled=1"];
        const lines = () => (fs.existsSync(settingsFile) ? fs.readFileSync(settingsFile, "utf8") : "").split("\n").map((l) => l.trim());
        const saved = await waitFor(() => want.every((w) => lines().includes(w)), AUTOSAVE_WAIT_MS, 500);
        check(saved, `the settings file does not show ${want.join(", ")} after the autosave:\n${lines().join("\n")}`);
    }, async () => {
        attacker.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "cross-site browser test passed");
