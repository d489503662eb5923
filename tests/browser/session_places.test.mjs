// A page of another site takes no GUI place and ends no classic GUI, and every page that a frame or tab
// gets about the sessions is one it can show.
//
// The decoder is reached by the machine's own name, which headless Chromium maps to the loopback address,
// as is the foreign page's name: for such a plain http:// name the browser sends neither Origin nor
// Sec-Fetch-* with the foreign page's loads, and nothing tells the decoder where they come from.
//
// 1. The foreign page opens sessions without proof in every way a page can (images, no-cors fetches with
//    GET, HEAD and POST, a script tag, a prefetch, hidden frames, GET and POST forms), far more than there
//    are places, and goes on loading "/right/" 50 times a second. A typed "/st" then gets the frames, and a
//    page opened from them updates.
// 2. A frameset left on its start page keeps its session in use: with the page's clock run on by 130 s, its
//    index frame asks with the key well within the server's two minutes, and a page opened then works.
// 3. A settings frame whose session is gone shows a page that says so, with a link back; with every place
//    in use, a typed "/st" gets a page that says so and asks again by itself, and the single-page GUI
//    says so and waits, ending no session.
//
// usage: node session_places.test.mjs <sonmarix-decoder> <node_modules folder> <artifact folder>
// Exit status 0: passed; 1: failed; 77: skipped (no Chromium or no playwright-core on this machine).

import os from "node:os";
import path from "node:path";
import {
    check, classicReplies, classicTab, decoderHome, finishDecoder, foreignSite, frameNamed, httpGet, inBrowser,
    openClassicPage, requireBrowser, runTest, startDecoder, waitFor, webServerAnswers, writeSettings,
} from "./support.mjs";

const [decoderPath, nodeModules, artifactDir] = process.argv.slice(2).map((arg) => path.resolve(arg));
if (!decoderPath || !nodeModules || !artifactDir) {
    console.error("usage: node session_places.test.mjs <sonmarix-decoder> <node_modules> <artifact folder>");
    process.exit(1);
}
const { chromium } = requireBrowser(nodeModules)("playwright-core");

const OWN_NAME = os.hostname().toLowerCase();
const ATTACKER_NAME = "attacker.test";

// Every way of the foreign page to send a request without proof, `rounds` times each, then "/right/" as
// images `perSecond` times a second.
const foreignPage = (base) => `<!DOCTYPE html><html><head><title>A page of another site</title></head><body>
<p>Nothing to see here</p><script>
    const base = ${JSON.stringify(base)};
    const routes = ["/right/", "/right/?0", "/right/11030,0"];
    window.sent = 0;
    const target = (i) => base + routes[i % routes.length] + (i % routes.length === 0 ? "" : "&" + i);
    function frame(name) {
        const f = document.createElement("iframe");
        f.name = name;
        f.style.display = "none";
        document.body.appendChild(f);
        return f;
    }
    function form(method, i) {
        const f = document.createElement("form");
        f.method = method;
        f.action = target(i);
        f.target = frame("form" + i).name;
        document.body.appendChild(f);
        f.submit();
    }
    window.everyWay = (rounds) => {
        for (let i = 0; i < rounds; i++) {
            new Image().src = target(window.sent++);
            fetch(target(window.sent++), { mode: "no-cors" }).catch(() => {});
            fetch(target(window.sent++), { mode: "no-cors", method: "HEAD" }).catch(() => {});
            fetch(target(window.sent++), { mode: "no-cors", method: "POST", body: "x" }).catch(() => {});
            const s = document.createElement("script");
            s.src = target(window.sent++);
            document.head.appendChild(s);
            const l = document.createElement("link");
            l.rel = "prefetch";
            l.href = target(window.sent++);
            document.head.appendChild(l);
            frame("f" + i).src = target(window.sent++);
            form("GET", window.sent++);
            form("POST", window.sent++);
        }
    };
    let timer = null;
    window.loadAt = (perSecond) => {
        clearInterval(timer);
        timer = setInterval(() => {
            for (let i = 0; i < perSecond / 10; i++) {
                new Image().src = base + "/right/?" + "x" + window.sent++;
            }
        }, 100);
    };
</script></body></html>`;

async function main() {
    const { home, webPort, streamPort, settingsFile } = await decoderHome("sonmarix-session-places-", artifactDir);
    writeSettings(settingsFile, webPort, streamPort);
    const local = `http://127.0.0.1:${webPort}`;
    const byName = `http://${OWN_NAME}:${webPort}`;
    const attacker = await foreignSite(ATTACKER_NAME);
    const decoder = startDecoder(decoderPath, home);
    await inBrowser(chromium, artifactDir, async (launch) => {
        if (!(await webServerAnswers(`${local}/st`))) {
            return;
        }
        const browser = await launch([OWN_NAME, ATTACKER_NAME]);
        const context = await browser.newContext();

        // 1. Requests without proof in every way, then a steady stream of them while the operator types.
        const foreign = await context.newPage();
        await foreign.goto(attacker.page("places", foreignPage(byName)), { waitUntil: "load" });
        await foreign.evaluate(() => window.everyWay(5));
        await foreign.evaluate(() => window.loadAt(50));
        await waitFor(async () => (await foreign.evaluate(() => window.sent)) > 200, 30000);
        const typed = await classicTab(context, byName);
        if (!check(typed.status === 200 && typed.key !== "",
                   `a typed /st after ${await foreign.evaluate(() => window.sent)} requests without proof got ` +
                   `${typed.status}: ${typed.status === 200 ? "" : await typed.page.textContent("body").catch(() => "")}`)) {
            return;
        }
        check(await openClassicPage(typed.page, /FM/i), "the page opened from the typed /st does not update");

        // 2. A frameset left on its start page, its clock run on past the server's window.
        const asked = [];
        const idle = await classicTab(context, byName, { beforeLoad: async (page) => {
            await page.clock.install();
            page.on("requestfinished", async (request) => {
                const response = await request.response().catch(() => null);
                asked.push({ url: request.url(), status: response ? response.status() : 0 });
            });
        } });
        if (!check(idle.status === 200 && idle.key !== "", `the idle frameset's /st got ${idle.status}`)) {
            return;
        }
        const before = asked.length;
        await idle.page.clock.runFor(130000);
        const keepAlive = await waitFor(async () => asked.slice(before).filter(
            (a) => a.url.includes(`/update${idle.key}/`) && a.status === 200).length >= 4, 20000);
        check(keepAlive, `in 130 s the idle frameset asked with its key only by ` +
                         JSON.stringify(asked.slice(before).map((a) => `${a.status} ${a.url}`)));
        check(await openClassicPage(idle.page, /FM/i), "the idle frameset's page does not update after 130 s");

        // 3. A settings frame whose key no session has (its frameset's, given back): a page the frame shows,
        // with the way back.
        await httpGet(`${local}/leave/?${typed.key}`, { "X-Requested-With": "test" });
        const right = frameNamed(typed.page, "right");
        await right.goto(`${byName}/right/${11030},800?${typed.key}`).catch(() => null);
        const gone = await waitFor(async () => {
            const text = await frameNamed(typed.page, "right")?.textContent("body").catch(() => "") ?? "";
            const link = await frameNamed(typed.page, "right")?.$('a[href="/st"]').catch(() => null);
            return /Session is no longer active/.test(text) && link != null;
        }, 10000);
        check(gone, "a settings frame with a session gone does not show a page that says so with a link back");

        // Every place in use (programs open frames and ask with their keys): a typed /st gets a page that
        // says so and asks again by itself.
        for (let i = 0; i < 20; i++) {
            const start = await httpGet(`${local}/st`);
            const key = (/left\/\?(\d+)/.exec(start.body) || [])[1];
            if (start.status !== 200 || key === undefined) {
                break;
            }
            await httpGet(`${local}/update${key}/`, { "X-Requested-With": "test" });
        }
        const full = await classicTab(context, byName);
        const headers = full.response ? await full.response.allHeaders() : {};
        const fullText = await full.page.textContent("body").catch(() => "");
        check(full.status === 503 && /All GUI places are in use/.test(fullText) &&
              (await full.page.$('a[href="/st"]')) !== null && /^\d+$/.test(headers.refresh || ""),
              `with every place in use a typed /st got ${full.status} ${JSON.stringify(headers)}: ${fullText}`);
        // The single-page GUI, whose requests carry proof, gets no place either: it says why and asks again.
        const spa = await context.newPage();
        const widgetTables = [];
        spa.on("response", (r) => {
            if (/\/objects\.js/.test(r.url())) {
                widgetTables.push(r.status());
            }
        });
        await spa.goto(`${byName}/`, { waitUntil: "load" });
        const told = await waitFor(async () => /All GUI places are in use/.test(
            await spa.textContent("#boot-failure").catch(() => "")), 30000);
        check(told && widgetTables.length > 0 && widgetTables.every((status) => status === 503),
              `with every place in use the single-page GUI got ${JSON.stringify(widgetTables)} and says ` +
              `"${await spa.textContent("#boot-failure").catch(() => "")}"`);
        await spa.close();
        const idleReplies = await classicReplies(idle.page);
        check(await waitFor(async () => (await classicReplies(idle.page)) > idleReplies, 20000),
              "a GUI in use no longer updates once the places filled");
        await foreign.evaluate(() => window.loadAt(0));
    }, async () => {
        attacker.close();
        await finishDecoder(decoder, home);
    });
}

runTest(main, "session places browser test passed");
