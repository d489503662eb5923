/*
 * Checks how the web server delivers files over HTTP: the modern and classic tables of embedded
 * files, a ".web" folder that overrides modern entries, and the "/html/" route that serves the
 * working folder. One test reads the tables directly. The others start a real server on a loopback
 * port, request a list of targets and compare each complete reply, head and body, with text put
 * together from the source files. The server takes its folders from the process's working
 * directory, so that directory is changed before the server starts and put back after it has
 * stopped.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "HttpTestClient.h"
#include "http/EmbeddedFiles.h"
#include "http/HttpServer.h"
#include "support/TempDir.h"
#include "support/TimeFactor.h"

namespace {

namespace fs = std::filesystem;
using httptest::request;
using testsupport::readFile;

// These roots have to be absolute. FileServer changes the working directory before expected files
// are read through them, and a relative path would then point into the temporary folder.
const fs::path kWebSource = fs::path(SONMARIX_SOURCE_DIR) / "src" / "web";
// The single-page GUI's files built from src/web/app.
const fs::path kWebBuilt = fs::path(SONMARIX_WEB_BUILT_DIR);

// Reply for a modern name that neither the ".web" folder nor the modern table supplies. Its head
// and text differ from those of kPageNotFound, so a case also shows which of the two lookups gave
// the answer.
const std::string kNotInBinary =
    httptest::guarded("HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\n"
                      "Requested file not found inside Ardune Sonmarix Decoder binary!");
// Reply of "/image/" and "/files/" for a name the classic table lacks. The bare "/favicon.ico"
// gets it too, although the icon is served as "/modern/favicon.ico" and "/image/favicon.ico".
const std::string kPageNotFound = httptest::guarded(
    "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n\r\nPage not found");

// Ends with the blank line that closes the head, so a case simply appends the expected body. The
// type is inserted as given, which is why callers pass the charset along with it where one is
// expected.
std::string okHead(const std::string& type) {
    return httptest::guarded("HTTP/1.0 200 OK\r\nContent-Type: " + type + "\r\nCache-Control: max-age=3600\r\n\r\n");
}

void writeFile(const fs::path& path, const std::string& bytes) {
    // A bare name such as "secret.css" has an empty parent path, so there is no folder to create.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    // The stream is a temporary that is closed at the end of this statement, so the bytes are
    // written out before the function returns and a server started next can read them. Binary mode
    // keeps line ends as given.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Copies the names in table order, so that one comparison of vectors catches a missing, extra or
// swapped entry.
std::vector<std::string> namesOf(const http::EmbeddedFileTable& table) {
    std::vector<std::string> names;
    for (const http::EmbeddedFile& f : table.files) {
        names.emplace_back(f.name);
    }
    return names;
}

// The browsers ask for these names, in this order; the data blocks hold the files back to back.
TEST(EmbeddedFiles, TablesHoldTheirNamesInOrderBackToBack) {
    const std::vector<std::string> modern = {
        "favicon.ico", "index.html", "layout.json", "css/styles.css", "css/styles_ivrel.css",
        "css/styles_zenfa.css", "css/styles_qvr.css", "fonts/fa-solid-900.eot", "fonts/fa-solid-900.svg",
        "fonts/fa-solid-900.ttf", "fonts/fa-solid-900.woff", "fonts/fa-solid-900.woff2", "images/logo.svg",
        "images/logo_zenfa.svg", "js/dynamic-min.js", "js/encoding.js", "js/objectsloader-min.js"};
    const std::vector<std::string> classic = {
        "web__bg_container.png", "web__bg_containerHeader.png", "web__bg_small.png", "web__s.gif",
        "web__sliderback.png", "web__sliderback-disabled.png", "web__sliderbar.png", "web__sliderbar-disabled.png",
        "web__widget_off.png", "web__widget_off_L.png", "web__widget_off_M.png", "web__widget_off_R.png",
        "web__widget_off-disabled.png", "web__widget_off-disabled_L.png", "web__widget_off-disabled_M.png",
        "web__widget_off-disabled_R.png", "web__widget_on.png", "web__widget_on_L.png", "web__widget_on_M.png",
        "web__widget_on_R.png", "web__widget_on-disabled.png", "web__widget_on-disabled_L.png",
        "web__widget_on-disabled_M.png", "web__widget_on-disabled_R.png", "web__widget_panel2.png",
        "web__widget_closed.png", "web__widget_opened.png", "web__subselection_headerselected.png",
        "web__subselection_headernotselected.png", "web__button_L.png", "web__button_M.png", "web__button_R.png",
        "web__button-disabled_L.png", "web__button-disabled_M.png", "web__button-disabled_R.png", "tonquell.png",
        "ardune.js", "main.js", "jquery-1.8.3.min.js", "AboutLudra.html", "AboutDW.html", "favicon.ico",
        "white.html", "AboutSonmarixEncoder.html", "AboutSonmarixDecoder.html", "Zenfa-The-Qurel-Color-Logo.png"};
    EXPECT_EQ(namesOf(http::modernFileTable()), modern);
    EXPECT_EQ(namesOf(http::classicFileTable()), classic);

    // Carries along the offset at which the following file has to start. If the first file has
    // length 100 at offset 0, the second must start at 100: 101 would leave a gap and 99 would
    // overlap. An entry of length 0 fails as well.
    for (const http::EmbeddedFileTable* table : {&http::modernFileTable(), &http::classicFileTable()}) {
        uint32_t next = 0;
        for (const http::EmbeddedFile& f : table->files) {
            EXPECT_EQ(f.offset, next) << f.name;
            EXPECT_GT(f.length, 0u) << f.name;
            next = f.offset + f.length;
        }
    }
    // Each file's bytes are its source's, the third-party ones from npm.
    const http::EmbeddedFileTable& m = http::modernFileTable();
    // find gives null for a name that is not in the table, and its result is dereferenced here, so
    // use only names from the lists above.
    EXPECT_EQ(m.bytes(*m.find("index.html")), readFile(kWebSource / "files/modern/index.html"));
    EXPECT_EQ(m.bytes(*m.find("css/styles.css")), readFile(kWebBuilt / "css/styles.css"));
    EXPECT_EQ(m.bytes(*m.find("layout.json")), readFile(kWebBuilt / "layout.json"));
    EXPECT_EQ(m.bytes(*m.find("js/encoding.js")),
              readFile(kWebSource / "node_modules/fastestsmallesttextencoderdecoder/EncoderDecoderTogether.min.js"));
    EXPECT_EQ(m.bytes(*m.find("fonts/fa-solid-900.ttf")),
              readFile(kWebSource / "node_modules/@fortawesome/fontawesome-free/webfonts/fa-solid-900.ttf"));
    const http::EmbeddedFileTable& c = http::classicFileTable();
    EXPECT_EQ(c.bytes(*c.find("Zenfa-The-Qurel-Color-Logo.png")),
              readFile(kWebSource / "files/classic/Zenfa-The-Qurel-Color-Logo.png"));
    const std::string jquery = std::string(c.bytes(*c.find("jquery-1.8.3.min.js")));
    EXPECT_EQ(jquery, readFile(kWebSource / "node_modules/jquery/tmp/jquery.js"));
    // The comparison before this would hold for whatever jQuery release the package contains,
    // since both sides stem from it. This line ties the content to the version in the file name.
    EXPECT_NE(jquery.find("jQuery JavaScript Library v1.8.3"), std::string::npos);
    // Whole names only, case-sensitive.
    EXPECT_EQ(m.find("index.htm"), nullptr);
    EXPECT_EQ(m.find("Index.html"), nullptr);
    EXPECT_EQ(m.find("index.html2"), nullptr);
}

// A server started in a folder of its own, whose ".web" folder overrides a few modern files.
struct FileServer {
    FileServer() {
        // The working directory belongs to the whole process, so it is saved first for the
        // destructor. The relative paths written below land in the temporary folder only because
        // the change comes before them.
        previous = fs::current_path();
        fs::current_path(dir.path());
        writeFile(".web/index.html", "<p>own start page</p>");
        // 123 letters plus ".css" make 127 characters, the longest name that is looked up uncut.
        writeFile(".web/" + std::string(123, 'a') + ".css", "long name");
        // Lies beside ".web", so "../secret.css" seen from that folder names a file that exists. A
        // not-found reply to it therefore cannot be explained by a missing file.
        writeFile("secret.css", "outside the folder");
        // A folder where a file is expected is no override.
        fs::create_directories(".web/js/encoding.js");
        port = httptest::freePort();
        http::HttpServerOptions o;
        o.port = port;
        o.loopbackOnly = true;
        o.whitelist = "";
        server = std::make_unique<http::HttpServer>(std::move(o));
        // Requests follow right after construction, so wait until the port is listening. EXPECT is
        // used because the ASSERT macros return from the enclosing function, which a constructor
        // does not allow.
        EXPECT_TRUE(server->start());
        EXPECT_TRUE(server->waitListening(testsupport::widened(std::chrono::seconds(5))));
    }
    // The server stops while its folder is still the working directory. The member dir is
    // destroyed after this body, when the process has already left that folder.
    ~FileServer() {
        server->stop();
        fs::current_path(previous);
    }

    testsupport::TempDir dir;
    fs::path previous;
    int port = 0;
    std::unique_ptr<http::HttpServer> server;
};

// Modern names are answered both at the root and below "/modern/", while "/image/" and "/files/"
// read the classic table. "main.js" shows the split: it is found below "/image/" but not below
// "/modern/".
TEST(EmbeddedFiles, ModernAndClassicRoutes) {
    FileServer f;
    const fs::path modern = kWebSource / "files/modern";
    const fs::path classic = kWebSource / "files/classic";
    const std::string html = "text/html; charset=UTF-8";
    const std::string js = "application/javascript; charset=UTF-8";
    // Exactly 127 characters. With "x.css" appended the name has 132, is cut back to this one and
    // finds the file. With 124 letters before ".css" it has 128, so the cut leaves an ending of
    // ".cs" and nothing matches.
    const std::string aName = std::string(123, 'a') + ".css";
    struct Case {
        std::string target;
        std::string reply;
    } cases[] = {
        // The folder overrides the one file it holds; the rest still comes from the table.
        {"/", okHead(html) + "<p>own start page</p>"},
        {"/modern/", okHead(html) + "<p>own start page</p>"},
        {"/stream", okHead(html) + "<p>own start page</p>"},
        {"/css/styles.css", okHead("text/css") + readFile(kWebBuilt / "css/styles.css")},
        {"/modern/images/logo.svg", okHead("image/svg+xml") + readFile(modern / "images/logo.svg")},
        {"/js/dynamic-min.js", okHead(js) + readFile(kWebBuilt / "js/dynamic-min.js")},
        {"/modern/favicon.ico", okHead("image/x-icon") + readFile(modern / "favicon.ico")},
        // Names are cut to 127 characters before the folder and the table are asked; the ending of the
        // whole name decides the type.
        {"/" + aName, okHead("text/css") + "long name"},
        {"/" + aName + "x.css", okHead("text/css") + "long name"},
        {"/" + std::string(124, 'a') + ".css", kNotInBinary},
        {"/" + std::string(200, 'b') + "/index.html", kNotInBinary},
        // A name that climbs out of the folder is not looked for on disk.
        {"/modern/../secret.css", kNotInBinary},
        {"/Index.html", kNotInBinary},
        {"/modern/css/", kNotInBinary},
        {"/modern/main.js", kNotInBinary},
        {"/favicon.ico", kPageNotFound},
        // Classic files: the head by the last letter, then the file; a name the table does not hold
        // (names are matched with their case) is not found.
        {"/image/", kPageNotFound},
        {"/files/", kPageNotFound},
        {"/image/none.png", kPageNotFound},
        {"/image/nothing.png", kPageNotFound},
        {"/image/Tonquell.png", kPageNotFound},
        {"/image/index.html", kPageNotFound},
        {"/image/x.txt", kPageNotFound},
        {"/files/none.gif", kPageNotFound},
        {"/image/tonquell.png", okHead("image/png") + readFile(classic / "tonquell.png")},
        {"/image/web__s.gif", okHead("image/gif") + readFile(classic / "web__s.gif")},
        {"/image/main.js", okHead(js) + readFile(classic / "main.js")},
        {"/files/AboutSonmarixDecoder.html", okHead(html) + readFile(classic / "AboutSonmarixDecoder.html")},
        // The icon has a head of its own rather than none.
        {"/image/favicon.ico", okHead("image/x-icon") + readFile(classic / "favicon.ico")},
        {"/image/none.xyz", kPageNotFound},
    };
    // The message is limited to 60 characters of the target because the longest one has more than
    // 200.
    for (const Case& c : cases) {
        EXPECT_EQ(request(f.port, c.target), c.reply) << c.target.substr(0, 60);
    }
}

TEST(EmbeddedFiles, ServedFontsAndJQueryAreTheNpmFiles) {
    FileServer f;
    const fs::path fonts = kWebSource / "node_modules/@fortawesome/fontawesome-free/webfonts";
    const struct {
        const char* target;
        const char* type;
        fs::path source;
    } cases[] = {
        {"/fonts/fa-solid-900.woff2", "application/font-woff2", fonts / "fa-solid-900.woff2"},
        {"/modern/fonts/fa-solid-900.eot", "application/vnd.ms-fontobject", fonts / "fa-solid-900.eot"},
        {"/fonts/fa-solid-900.svg", "image/svg+xml", fonts / "fa-solid-900.svg"},
        {"/image/jquery-1.8.3.min.js", "application/javascript; charset=UTF-8",
         kWebSource / "node_modules/jquery/tmp/jquery.js"},
    };
    for (const auto& c : cases) {
        const std::string expected = readFile(c.source);
        // A nearly empty source would make the comparison below prove little, so the test stops
        // unless there is a body of real size.
        ASSERT_GT(expected.size(), 10000u) << c.source;
        const std::string reply = request(f.port, c.target);
        // Compared inside EXPECT_TRUE so that a failure prints the target and the reply's size.
        // EXPECT_EQ would print both bodies, which are binary for some of the fonts.
        EXPECT_TRUE(reply == okHead(c.type) + expected) << c.target << ": " << reply.size() << " bytes";
    }
}

// "/html/" serves the working folder's own files as a station's browser asks for them. What lies beside
// them in a home folder (a tool's hidden settings, keys) and what a symbolic link places outside the
// folder are refused; links that stay inside work. A FIFO holds up no worker.
TEST(HtmlRoute, ServesTheFolderNeitherHiddenNamesNorWhatLinksLeadOutside) {
    testsupport::TempDir home;
    testsupport::TempDir elsewhere;
    // The served folder sits one level below home, so that "../creds.json" leads to a real file.
    // The second temporary tree gives the links a target that is unrelated to home.
    const fs::path folder = home.path() / "sonmarix";
    writeFile(folder / "Ardune/white.html", "<body bgcolor=white>");
    writeFile(folder / "page.html", "page");
    // Hidden names stand in different places: a folder in the middle of a path, a file at the top
    // and a file in a subfolder. "..x.css" is neither "." nor "..", yet it begins with a dot and
    // is refused like the others.
    writeFile(folder / ".config/demo/creds.json", "{\"key\": \"planted\"}");
    writeFile(folder / ".secret.json", "hidden");
    writeFile(folder / "sub/.hidden.css", "hidden");
    writeFile(folder / "sub/..x.css", "dots");
    writeFile(folder / "sub/style.css", "style");
    writeFile(home.path() / "creds.json", "beside the folder");
    writeFile(elsewhere.path() / "secret.json", "elsewhere");
    // A relative link target is resolved from the folder that holds the link, so "up.json" leads
    // to creds.json in home. The first two links leave for the other tree, one as a file and one
    // as a folder; the last two stay inside.
    fs::create_symlink(elsewhere.path() / "secret.json", folder / "link.json");
    fs::create_symlink(elsewhere.path(), folder / "linkdir");
    fs::create_symlink("../creds.json", folder / "up.json");
    fs::create_symlink("page.html", folder / "inner.html");
    fs::create_symlink("sub", folder / "innerdir");
    // A blocking open of a FIFO for reading waits until something opens it for writing, which
    // nothing does here. A worker caught in that wait could not send the 404 expected for
    // "pipe.html".
    ASSERT_EQ(::mkfifo((folder / "pipe.html").c_str(), 0600), 0);

    const fs::path previous = fs::current_path();
    fs::current_path(folder);
    {
        // The enclosing block ends the server's life before the working directory is restored.
        http::HttpServerOptions o;
        o.port = httptest::freePort();
        o.loopbackOnly = true;
        o.whitelist = "127.0.0.0/8";
        const int port = o.port;
        http::HttpServer server(std::move(o));
        ASSERT_TRUE(server.start());
        ASSERT_TRUE(server.waitListening(testsupport::widened(std::chrono::seconds(5))));
        const std::string html = "text/html; charset=UTF-8";
        // 403 answers a path with a part that begins with a dot, or a link that leads outside;
        // "./page.html" gets it although page.html itself is served. 404 answers a path with no
        // regular file behind it: an absent name, a folder or the FIFO.
        const std::string forbidden = httptest::guarded(
            "HTTP/1.0 403 FORBIDDEN\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nNo access to this URL!");
        const std::string missing = httptest::guarded(
            "HTTP/1.0 404 NOT FOUND\r\nContent-Type: text/html; charset=UTF-8\r\n\r\nRequested file not found "
            "inside Ardune Sonmarix Decoder subdirectory!");
        struct Case {
            std::string target;
            std::string reply;
        } cases[] = {
            {"/html/Ardune/white.html", okHead(html) + "<body bgcolor=white>"},
            {"/html/page.html", okHead(html) + "page"},
            {"/html/sub/style.css", okHead("text/css") + "style"},
            {"/html/inner.html", okHead(html) + "page"},
            {"/html/innerdir/style.css", okHead("text/css") + "style"},
            {"/html/.config/demo/creds.json", forbidden},
            {"/html/.secret.json", forbidden},
            {"/html/sub/.hidden.css", forbidden},
            {"/html/sub/..x.css", forbidden},
            {"/html/./page.html", forbidden},
            {"/html/../creds.json", forbidden},
            {"/html/link.json", forbidden},
            {"/html/linkdir/secret.json", forbidden},
            {"/html/up.json", forbidden},
            {"/html/pipe.html", missing},
            {"/html/sub/", missing},
            {"/html/none.html", missing},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(httptest::request(port, c.target, {}, "127.0.0.2"), c.reply) << c.target;
        }
        server.stop();
    }
    fs::current_path(previous);
}

}  // namespace
