#include "diagnostics/EventLog.h"
#include "diagnostics/JobActivity.h"

#include "QtPrinting.h"
#include "TempHome.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace corvane;
using corvane::test::readFile;
using corvane::test::writeFile;

namespace {

const QDateTime fixedTime = QDateTime(QDate(2026, 12, 8), QTime(0, 32, 35), Qt::UTC);

QString repeated(const QString &unit, int count)
{
    QString text;
    for (int i = 0; i < count; ++i)
        text += unit;
    return text;
}

} // namespace

TEST(EventLogFormat, TimestampIsUtcToTheSecond)
{
    EXPECT_EQ(isoTimestamp(fixedTime), QStringLiteral("2026-12-08T00:32:35Z"));
    const QDateTime withOffset(QDate(2026, 12, 8), QTime(2, 32, 35, 999), Qt::OffsetFromUTC, 7200);
    EXPECT_EQ(isoTimestamp(withOffset), QStringLiteral("2026-12-08T00:32:35Z"));
}

TEST(EventLogFormat, Lines)
{
    struct Case {
        const char *name;
        QString event;
        Fields fields;
        QString expected;
    };
    const QString ts = QStringLiteral("2026-12-08T00:32:35Z ");
    const Case cases[] = {
        {"no fields", QStringLiteral("app.start"), {}, ts + QStringLiteral("app.start\n")},
        {"sorted keys",
         QStringLiteral("loopback.res"),
         {{"path", "/snapshot"}, {"ok", "yes"}, {"chrome", "on"}},
         ts + QStringLiteral("loopback.res chrome=on ok=yes path=/snapshot\n")},
        {"empty value and spaces",
         QStringLiteral("drive"),
         {{"ref", ""}, {"url", "a b=c"}},
         ts + QStringLiteral("drive ref= url=a b=c\n")},
        {"breaks in name, key and value",
         QStringLiteral("a\nb"),
         {{"k\r", "x\r\ny"}},
         ts + QStringLiteral("a b k =x  y\n")},
        {"sensitive keys dropped",
         QStringLiteral("e"),
         {{"token", "t"},
          {"linkToken", "t"},
          {"Password", "p"},
          {"api_key", "k"},
          {"monkey", "m"},
          {"Secret", "s"},
          {"host", "h"}},
         ts + QStringLiteral("e host=h\n")},
        {"controls in name and key",
         QStringLiteral("e\x1b"),
         {{"k\u2028", "v"}},
         ts + QStringLiteral("e\\u{001B} k\\u{2028}=v\n")},
        {"event name not masked", QStringLiteral("token=abc"), {}, ts + QStringLiteral("token=abc\n")},
        {"value masked",
         QStringLiteral("e"),
         {{"url", "http://h/connect?token=Ab-_9z&v=1"}},
         ts + QStringLiteral("e url=http://h/connect?token=[redacted]&v=1\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logLine(fixedTime, c.event, c.fields), c.expected);
    }
}

TEST(EventLogFormat, SensitiveKeys)
{
    const std::pair<const char *, bool> cases[] = {
        {"token", true},  {"authToken", true}, {"TOKEN", true},  {"Secret", true}, {"password", true},
        {"apiKey", true}, {"keyPath", true},   {"monkey", true}, {"host", false},  {"path", false},
        {"tok", false},   {"", false},         {"pass", false},
    };
    for (const auto &[key, sensitive] : cases) {
        SCOPED_TRACE(key);
        EXPECT_EQ(isSensitiveKey(QString::fromUtf8(key)), sensitive);
    }
}

TEST(EventLogFormat, ClipMasksThenCuts)
{
    struct Case {
        const char *name;
        QString text;
        int limit;
        QString expected;
    };
    const QString family = QStringLiteral("👨‍👩‍👧‍👦"); // one cluster of seven code points
    const QString accented = QStringLiteral("e\u0301"); // e + combining acute: one cluster
    const Case cases[] = {
        {"short", QStringLiteral("abc"), 5, QStringLiteral("abc")},
        {"exact", repeated(QStringLiteral("a"), 240), 240, repeated(QStringLiteral("a"), 240)},
        {"one over", repeated(QStringLiteral("a"), 241), 240, repeated(QStringLiteral("a"), 240) + QChar(0x2026)},
        {"status limit", repeated(QStringLiteral("b"), 401), 400, repeated(QStringLiteral("b"), 400) + QChar(0x2026)},
        {"families count once", repeated(family, 3), 3, repeated(family, 3)},
        {"families cut whole", repeated(family, 4), 3, repeated(family, 3) + QChar(0x2026)},
        {"combining accent counts once", repeated(accented, 2) + QStringLiteral("x"), 2,
         repeated(accented, 2) + QChar(0x2026)},
        {"line breaks", QStringLiteral("a\r\nb\nc"), 10, QStringLiteral("a  b c")},
        {"token masked", QStringLiteral("x token=abc_DEF-123&y=2"), 100, QStringLiteral("x token=[redacted]&y=2")},
        {"capitalised not masked", QStringLiteral("Token=abc TOKEN=abc"), 100, QStringLiteral("Token=abc TOKEN=abc")},
        {"nothing after token=", QStringLiteral("token=&x"), 100, QStringLiteral("token=&x")},
        {"masked before the cut", QStringLiteral("token=") + repeated(QStringLiteral("z"), 50), 10,
         QStringLiteral("token=[red") + QChar(0x2026)},
        {"empty", QString(), 5, QString()},
        // What a page puts in its title must not make one event look like two.
        {"controls escaped", QStringLiteral("a\x1b[2Kb\tc\x7f\u0085d"), 100,
         QStringLiteral("a\\u{001B}[2Kb\\u{0009}c\\u{007F}\\u{0085}d")},
        {"separators and bidi", QStringLiteral("x\u2028y\u2029z\u202Eevil\u2066\u200F"), 100,
         QStringLiteral("x\\u{2028}y\\u{2029}z\\u{202E}evil\\u{2066}\\u{200F}")},
        {"lone surrogate", QString(QChar(0xD800)) + QStringLiteral("a"), 100, QStringLiteral("\\u{D800}a")},
        {"an escape counts as one character", QStringLiteral("\x1b\x1b\x1b"), 2,
         QStringLiteral("\\u{001B}\\u{001B}") + QChar(0x2026)},
        {"one grapheme of many marks is cut by bytes", QStringLiteral("a") + repeated(QStringLiteral("\u0301"), 5000),
         240, QStringLiteral("a") + repeated(QStringLiteral("\u0301"), 1022) + QChar(0x2026)},
        {"just under the byte limit", repeated(QStringLiteral("\u00e9"), 1024), 2000,
         repeated(QStringLiteral("\u00e9"), 1024)},
        {"megabytes", repeated(QStringLiteral("ab"), 2'000'000), 240,
         repeated(QStringLiteral("ab"), 120) + QChar(0x2026)},
        // Credentials in addresses, and query values whose key looks secret.
        {"user and password", QStringLiteral("open https://me:hunter2@example.com/a?b=1 and ftp://anon@h/"), 200,
         QStringLiteral("open https://***@example.com/a?b=1 and ftp://***@h/")},
        {"secret query values",
         QStringLiteral("/x?sig=abc&v=1&X-Amz-Signature=f00;apiKey=k#f&q=token&password=&Secret=s"), 200,
         QStringLiteral("/x?sig=[redacted]&v=1&X-Amz-Signature=[redacted];apiKey=[redacted]#f&q=token&password=&Secret="
                        "[redacted]")},
        {"a dotted token whole", QStringLiteral("x token=aaa.bbb.ccc y"), 200, QStringLiteral("x token=[redacted] y")},
        {"an OAuth reply in the fragment", QStringLiteral("https://app/cb#access_token=a.b.c&state=x&code=4/0Ab"), 200,
         QStringLiteral("https://app/cb#access_token=[redacted]&state=x&code=[redacted]")},
        {"codes, JWTs, sessions", QStringLiteral("/cb?code=q1&jwt=e.y.z;session_id=s1&auth=a&page=2"), 200,
         QStringLiteral("/cb?code=[redacted]&jwt=[redacted];session_id=[redacted]&auth=[redacted]&page=2")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString clipped = clip(c.text, c.limit);
        EXPECT_EQ(clipped, c.expected);
        EXPECT_LE(clipped.toUtf8().size(), valueByteLimit);
    }
}

TEST(EventLogFormat, StatusContent)
{
    const QByteArray bytes = statusContent(fixedTime,
                                           {
                                               {"phase", "idle"},
                                               {"ts", "caller's"},
                                               {"linkToken", "secret"},
                                               {"host", repeated(QStringLiteral("h"), 401)},
                                               {"a\nb", "v"},
                                           });
    const QJsonObject object = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(object.keys(), (QStringList {"a b", "host", "phase", "ts"}));
    EXPECT_EQ(object.value(QStringLiteral("ts")).toString(), QStringLiteral("2026-12-08T00:32:35Z"));
    EXPECT_EQ(object.value(QStringLiteral("host")).toString(), repeated(QStringLiteral("h"), 400) + QChar(0x2026));
    EXPECT_TRUE(bytes.contains('\n')) << "pretty-printed for people";
}

TEST(EventLogFiles, AppendsLinesToAnOwnerOnlyFolder)
{
    test::TempHome home;
    companionLog(QStringLiteral("first"), {{"a", "1"}});
    companionLog(QStringLiteral("second"));
    const QStringList lines = home.events();
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ first a=1$"))
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" second")));

    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(home.logDir()).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(companionEventsURL(), home.logDir() + QStringLiteral("/events.log"));
    EXPECT_EQ(companionStatusURL(), home.logDir() + QStringLiteral("/status.json"));
}

TEST(EventLogFiles, DeletedFolderIsRecreatedByTheNextEvent)
{
    test::TempHome home;
    companionLog(QStringLiteral("before"));
    ASSERT_TRUE(QDir(home.logDir()).removeRecursively());
    companionLog(QStringLiteral("after"));
    const QStringList lines = home.events();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral(" after")));
}

TEST(EventLogFiles, LinesFromManyThreadsNeverInterleave)
{
    test::TempHome home;
    constexpr int threads = 8;
    constexpr int perThread = 200;
    const QString payload = repeated(QStringLiteral("x"), 200);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([t, &payload] {
            for (int i = 0; i < perThread; ++i)
                companionLog(QStringLiteral("burst"), {{"t", QString::number(t)}, {"v", payload}});
        });
    }
    for (auto &writer : writers)
        writer.join();

    const QStringList lines = home.events();
    ASSERT_EQ(lines.size(), threads * perThread);
    const QRegularExpression shape(QStringLiteral("^\\S+Z burst t=\\d v=x{200}$"));
    for (const QString &line : lines)
        ASSERT_TRUE(shape.match(line).hasMatch()) << line.toStdString();
}

TEST(EventLogFiles, StatusFileHoldsOnlyTheLatestCall)
{
    test::TempHome home;
    companionStatus({{"phase", "start"}, {"chrome", "off"}, {"host", ""}});
    companionStatus({{"phase", "idle"}, {"ts", "ignored"}});
    const QJsonObject object
        = QJsonDocument::fromJson(readFile(home.logDir() + QStringLiteral("/status.json"))).object();
    EXPECT_EQ(object.keys(), (QStringList {"phase", "ts"}));
    EXPECT_EQ(object.value(QStringLiteral("phase")).toString(), QStringLiteral("idle"));
    EXPECT_NE(object.value(QStringLiteral("ts")).toString(), QStringLiteral("ignored"));
    EXPECT_EQ(QDir(home.logDir()).entryList(QDir::Files), QStringList {QStringLiteral("status.json")})
        << "no temporary file left";
}

TEST(EventLogFiles, RotatesAtItsLimitAndNeverFollowsALink)
{
    test::TempHome home;
    const QString log = home.logDir() + QStringLiteral("/events.log");
    companionLog(QStringLiteral("first"));
    // Nearly full: the next line would pass the limit.
    ASSERT_TRUE(QFile::resize(log, eventsLogLimit - 10));
    companionLog(QStringLiteral("second"));
    EXPECT_EQ(QFileInfo(log + QStringLiteral(".1")).size(), eventsLogLimit - 10);
    ASSERT_EQ(home.events().size(), 1);
    EXPECT_TRUE(home.events().front().endsWith(QStringLiteral(" second")));

    // A link planted in its place is left alone, and so is what it points to.
    const QString elsewhere = home.path() + QStringLiteral("/elsewhere");
    ASSERT_TRUE(writeFile(elsewhere, "untouched\n"));
    ASSERT_TRUE(QFile::remove(log));
    ASSERT_TRUE(QFile::link(elsewhere, log));
    companionLog(QStringLiteral("third"));
    EXPECT_EQ(readFile(elsewhere), "untouched\n");
    EXPECT_TRUE(QFileInfo(log).isSymLink());
}

TEST(EventLogFiles, AStalledStandardErrorFreezesNobody)
{
    test::TempHome home;
    int stalled[2] = {-1, -1};
    ASSERT_EQ(::pipe(stalled), 0);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(stalled[1], STDERR_FILENO); // nobody ever reads the other end

    constexpr int threads = 8;
    constexpr int perThread = 1250;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([] {
            for (int i = 0; i < perThread; ++i)
                companionLog(QStringLiteral("stalled"), {{"v", repeated(QStringLiteral("x"), 100)}});
        });
    }
    for (auto &writer : writers)
        writer.join();
    const qsizetype lines = home.events(QStringLiteral("stalled")).size();

    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(stalled[0]); // the writer's blocked write now fails and it goes on
    ::close(stalled[1]);
    EXPECT_EQ(lines, threads * perThread);
}

TEST(JobActivity, QuietOnlyWithNoJobAndTheIntervalSinceTheLastEnd)
{
    // A fresh process has seen no job: quiet at once.
    EXPECT_TRUE(browserIsQuiet(600, QDateTime::currentDateTimeUtc()));

    const QDateTime t0 = QDateTime::currentDateTimeUtc();
    const auto at = [&](double seconds) { return t0.addMSecs(qint64(seconds * 1000)); };

    jobStarted();
    EXPECT_FALSE(browserIsQuiet(0, at(10000)));
    jobEnded(t0);
    struct Case {
        double after;
        bool quiet;
    };
    for (const Case c :
         {Case {0, false}, Case {599, false}, Case {599.999, false}, Case {600, true}, Case {601, true}}) {
        SCOPED_TRACE(c.after);
        EXPECT_EQ(browserIsQuiet(600, at(c.after)), c.quiet);
    }

    // Overlapping jobs: the quiet interval counts from the second end.
    jobStarted();
    jobStarted();
    jobEnded(at(100));
    EXPECT_FALSE(browserIsQuiet(600, at(2000)));
    jobEnded(at(200));
    EXPECT_FALSE(browserIsQuiet(600, at(799)));
    EXPECT_TRUE(browserIsQuiet(600, at(800)));

    // An unmatched end keeps the count at 0 and still moves the time.
    jobEnded(at(1000));
    EXPECT_FALSE(browserIsQuiet(600, at(1599)));
    EXPECT_TRUE(browserIsQuiet(600, at(1600)));
    jobStarted();
    EXPECT_FALSE(browserIsQuiet(600, at(5000)));
    jobEnded(at(1000));
}

TEST(JobActivity, VersionFallsBackWhenTheBundleHasNone)
{
    struct Case {
        QVariantMap info;
        QString expected;
    };
    const Case cases[] = {
        {{{platform::shortVersionKey, QStringLiteral("2.3.4")}}, QStringLiteral("2.3.4")},
        {{{platform::shortVersionKey, QString()}}, companionBuildVersion},
        {{{platform::shortVersionKey, 7}}, companionBuildVersion},
        {{}, companionBuildVersion},
    };
    for (const Case &c : cases) {
        platform::Bundle bundle;
        bundle.info = c.info;
        EXPECT_EQ(companionVersion(bundle), c.expected);
    }
    EXPECT_EQ(companionVersion(platform::mainBundle()), QStringLiteral("0.1.0"));
}
