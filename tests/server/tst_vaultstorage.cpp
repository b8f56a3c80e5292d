#include "server/PostgresVaultStorage.h"
#include "server/ReaderPool.h"
#include "server/SqliteVaultStorage.h"
#include "server/VaultProtocol.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QUuid>

#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <vector>

// libpq's header lives in a folder of its own on Debian; the test reaches it through its
// parent when the build gives no include path for it.
#include <libpq-fe.h>
#include <sqlite3.h>

using namespace Qt::StringLiterals;
using namespace VaultServer;
using namespace std::chrono_literals;

namespace VaultServer {

char *toString(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::Created:
        return qstrdup("Created");
    case WriteOutcome::Replaced:
        return qstrdup("Replaced");
    case WriteOutcome::PreconditionFailed:
        return qstrdup("PreconditionFailed");
    case WriteOutcome::Failed:
        return qstrdup("Failed");
    }
    return qstrdup("WriteOutcome(?)");
}

} // namespace VaultServer

namespace {

const QString sqlite = u"sqlite"_s;
const QString postgres = u"postgres"_s;

QByteArray vaultId(char digit)
{
    return QByteArray(64, digit);
}

VaultWrite writeOf(const QByteArray &id, const QByteArray &data,
                   std::optional<std::vector<QByteArray>> ifMatch = std::nullopt,
                   std::optional<std::vector<QByteArray>> ifNoneMatch = std::nullopt)
{
    return VaultWrite{id, data, entityTag(data), std::move(ifMatch), std::move(ifNoneMatch)};
}

// The tags of a header as a table row gives them: none when the row has no such header.
std::optional<std::vector<QByteArray>> headerTags(const std::optional<QList<QByteArray>> &tags)
{
    if (!tags)
        return std::nullopt;
    return std::vector<QByteArray>(tags->begin(), tags->end());
}

// Every byte value, over and over: a payload that any text conversion on the way would change.
QByteArray allBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(i % 256);
    return bytes;
}

// The batch's outcomes; every one Failed, with the reason in the test's output, when the
// storage failed.
QList<WriteOutcome> storeBatch(VaultStorage &storage, const std::vector<VaultWrite> &writes)
{
    const Result<std::vector<WriteOutcome>> stored = storage.store(writes);
    if (!stored) {
        qWarning().noquote() << "store failed:" << stored.error();
        return QList<WriteOutcome>(qsizetype(writes.size()), WriteOutcome::Failed);
    }
    return QList<WriteOutcome>(stored.value().begin(), stored.value().end());
}

WriteOutcome storeOne(VaultStorage &storage, const VaultWrite &write)
{
    const QList<WriteOutcome> outcomes = storeBatch(storage, {write});
    return outcomes.size() == 1 ? outcomes.front() : WriteOutcome::Failed;
}

// The text stored under `id`, or a marker that says why there is none.
QByteArray dataOf(VaultStorage &storage, const QByteArray &id)
{
    const LoadResult loaded = storage.load(id);
    if (!loaded)
        return "<failed: " + loaded.error().toUtf8() + '>';
    return loaded.value() ? loaded.value()->data : QByteArray("<missing>");
}

QByteArray tagOf(VaultStorage &storage, const QByteArray &id)
{
    const TagResult loaded = storage.loadTag(id);
    if (!loaded)
        return "<failed: " + loaded.error().toUtf8() + '>';
    return loaded.value() ? *loaded.value() : QByteArray("<missing>");
}

// Stands for a reader connection; counts how many are open.
struct CountedConnection
{
    explicit CountedConnection(int *counter)
        : open(counter)
    {
        ++*open;
    }
    ~CountedConnection() { --*open; }
    Q_DISABLE_COPY_MOVE(CountedConnection)
    int *open;
};

// A libpq session of the test's own, for what a storage does not offer: making schemas,
// holding row locks, ending other sessions.
class PgSession final
{
public:
    explicit PgSession(const QString &url)
        : m_conn(PQconnectdb(url.toUtf8().constData()))
    {
        // Notices such as "drop cascades to..." would only clutter the test's output.
        PQsetNoticeReceiver(
            m_conn, [](void *, const PGresult *) {}, nullptr);
    }
    ~PgSession() { PQfinish(m_conn); }
    Q_DISABLE_COPY_MOVE(PgSession)

    [[nodiscard]] QString connectError() const
    {
        return PQstatus(m_conn) == CONNECTION_OK ? QString()
                                                 : QString::fromUtf8(PQerrorMessage(m_conn));
    }

    // Runs the statements; an empty string on success, the server's message otherwise. The
    // first value of the last answer goes to *value.
    QString exec(const QByteArray &sql, QByteArray *value = nullptr)
    {
        PGresult *const result = PQexec(m_conn, sql.constData());
        const ExecStatusType status = PQresultStatus(result);
        QString error;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            error =
                QString::fromUtf8(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn))
                    .trimmed();
            if (error.isEmpty())
                error = u"statement failed"_s;
        } else if (value) {
            *value = PQntuples(result) > 0 ? QByteArray(PQgetvalue(result, 0, 0)) : QByteArray();
        }
        PQclear(result);
        return error;
    }

    [[nodiscard]] QByteArray value(const QByteArray &sql)
    {
        QByteArray answer;
        const QString error = exec(sql, &answer);
        if (!error.isEmpty())
            qWarning().noquote() << "query failed:" << error;
        return answer;
    }

private:
    PGconn *m_conn;
};

} // namespace

class TestVaultStorage final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    // The contract, on both backends.
    void loadsNothingForUnknownVault_data() { addBackends(); }
    void loadsNothingForUnknownVault();
    void storesExactBytes_data();
    void storesExactBytes();
    void appliesBatchInOrder_data() { addBackends(); }
    void appliesBatchInOrder();
    void honoursPreconditions_data();
    void honoursPreconditions();
    void failedBatchChangesNothing_data() { addBackends(); }
    void failedBatchChangesNothing();
    void keepsVaultsAcrossReopening_data() { addBackends(); }
    void keepsVaultsAcrossReopening();
    void loadsConsistentVaultsWhileStoring_data() { addBackends(); }
    void loadsConsistentVaultsWhileStoring();
    void loadsTagsAlone_data() { addBackends(); }
    void loadsTagsAlone();

    void writerCommitsDurably_data();
    void writerCommitsDurably();
    void sqliteWritesAheadInWalMode();
    void sqliteIndexesTagsOfEarlierDatabases();
    void readerPoolKeepsFewIdleConnections_data();
    void readerPoolKeepsFewIdleConnections();

    // PostgreSQL, served by several processes.
    void postgresDescribesServerWithoutCredentials();
    void postgresOpenFailsWithoutLeakingPassword_data();
    void postgresOpenFailsWithoutLeakingPassword();
    void postgresStartsTogetherOnEmptyDatabase();
    void postgresUsesTableMadeByAdministrator();
    void postgresSharesOneDatabase();
    void postgresSharesMissBudgets();
    void postgresRaceOnNewVault_data();
    void postgresRaceOnNewVault();
    void postgresRetriesBatchThatLostDeadlock();
    void postgresHealsLostConnections();

private:
    static void addBackends();
    // Opens a storage of the current row's backend in a place of the current test's own; the
    // same place each time within a test.
    [[nodiscard]] std::unique_ptr<VaultStorage> openStorage();
    [[nodiscard]] std::unique_ptr<VaultStorage> openStorage(const QString &backend);
    // The server's URL for the current test's schema, with a password when given (trust
    // authentication lets any pass) and as another user when given.
    [[nodiscard]] QString postgresUrl(const QString &password = {}, const QString &user = {}) const;
    // Makes the database refuse to store `id` (a trigger), as a full disk or a broken
    // constraint would.
    [[nodiscard]] QString refuseWritesOf(const QByteArray &id);
    [[nodiscard]] QString terminateStorageSessions(int *ended);
    [[nodiscard]] int storageSessionsWaitingForLock();

    QString m_baseUrl; // empty without a PostgreSQL server
    std::unique_ptr<PgSession> m_admin;
    std::optional<QTemporaryDir> m_dir;
    QString m_schema;
    QString m_sqlitePath;
};

void TestVaultStorage::initTestCase()
{
    m_baseUrl = qEnvironmentVariable("PINLARK_TEST_POSTGRES_URL");
    if (m_baseUrl.isEmpty())
        return;
    m_admin = std::make_unique<PgSession>(m_baseUrl);
    QVERIFY2(m_admin->connectError().isEmpty(), qPrintable(m_admin->connectError()));
}

void TestVaultStorage::init()
{
    m_dir.emplace();
    QVERIFY(m_dir->isValid());
    m_sqlitePath.clear();
    m_schema.clear();
    if (!m_admin)
        return;
    // A schema of its own keeps each test's table apart, also from runs against a shared
    // server; its name tells the storage's sessions apart from the test's own.
    m_schema = u"vaulttest_"_s + QUuid::createUuid().toString(QUuid::Id128);
    QCOMPARE(m_admin->exec("CREATE SCHEMA " + m_schema.toLatin1()), QString());
}

void TestVaultStorage::cleanup()
{
    if (m_admin && !m_schema.isEmpty())
        QCOMPARE(m_admin->exec("DROP SCHEMA " + m_schema.toLatin1() + " CASCADE"), QString());
    m_dir.reset();
}

void TestVaultStorage::addBackends()
{
    QTest::addColumn<QString>("backend");
    QTest::newRow("sqlite") << sqlite;
    QTest::newRow("postgres") << postgres;
}

QString TestVaultStorage::postgresUrl(const QString &password, const QString &user) const
{
    QUrl base(m_baseUrl);
    if (!user.isEmpty())
        base.setUserName(user);
    if (!password.isEmpty())
        base.setPassword(password);
    const QString url = base.toString();
    // search_path puts the storage's table in the test's schema; application_name marks its
    // sessions.
    const QString separator = url.contains(u'?') ? u"&"_s : u"?"_s;
    return url + separator + u"options="_s +
           QString::fromLatin1(QUrl::toPercentEncoding(u"-c search_path="_s + m_schema)) +
           u"&application_name="_s + m_schema;
}

std::unique_ptr<VaultStorage> TestVaultStorage::openStorage()
{
    QFETCH(QString, backend);
    return openStorage(backend);
}

std::unique_ptr<VaultStorage> TestVaultStorage::openStorage(const QString &backend)
{
    if (backend == sqlite) {
        auto opened = SqliteVaultStorage::open(m_dir->filePath(u"vault"_s));
        if (!opened) {
            qWarning().noquote() << "cannot open SQLite:" << opened.error();
            return nullptr;
        }
        m_sqlitePath = opened.value()->databasePath();
        return std::move(opened).value();
    }
    if (m_baseUrl.isEmpty())
        return nullptr;
    auto opened = PostgresVaultStorage::open(postgresUrl());
    if (!opened) {
        qWarning().noquote() << "cannot open PostgreSQL:" << opened.error();
        return nullptr;
    }
    return std::move(opened).value();
}

#define SKIP_WITHOUT_POSTGRES(backend)                                                             \
    do {                                                                                           \
        if ((backend) == postgres && m_baseUrl.isEmpty())                                          \
            QSKIP("no PostgreSQL server: PINLARK_TEST_POSTGRES_URL is not set (run the test "      \
                  "through tests/server/with-postgres.sh)");                                       \
    } while (false)

QString TestVaultStorage::refuseWritesOf(const QByteArray &id)
{
    if (!m_sqlitePath.isEmpty()) {
        sqlite3 *db = nullptr;
        QString error;
        const QByteArray sql = "CREATE TRIGGER refuse BEFORE INSERT ON vaults WHEN NEW.id = '" +
                               id + "' BEGIN SELECT RAISE(ABORT, 'write refused'); END";
        if (sqlite3_open(QFile::encodeName(m_sqlitePath).constData(), &db) != SQLITE_OK ||
            sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
            error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return error;
    }
    // The DETAIL quotes the row, as a constraint's message does; it must not reach the log.
    const QByteArray schema = m_schema.toLatin1();
    return m_admin->exec(
        "CREATE FUNCTION " + schema +
        ".refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
        "  IF NEW.id = '" +
        id +
        "' THEN RAISE EXCEPTION 'write refused' USING DETAIL = 'Failing row contains ' ||"
        "  NEW.id || ', ' || encode(NEW.data, 'escape'); END IF; RETURN NEW; END $$;"
        "CREATE TRIGGER refuse BEFORE INSERT ON " +
        schema + ".pinlark_vaults FOR EACH ROW EXECUTE FUNCTION " + schema + ".refuse()");
}

QString TestVaultStorage::terminateStorageSessions(int *ended)
{
    QByteArray count;
    const QString error = m_admin->exec("SELECT count(*) FILTER (WHERE pg_terminate_backend(pid))"
                                        " FROM pg_stat_activity WHERE application_name = '" +
                                            m_schema.toLatin1() + "'",
                                        &count);
    *ended = count.toInt();
    return error;
}

int TestVaultStorage::storageSessionsWaitingForLock()
{
    return m_admin
        ->value("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'"
                " AND application_name = '" +
                m_schema.toLatin1() + "'")
        .toInt();
}

void TestVaultStorage::loadsNothingForUnknownVault()
{
    QFETCH(QString, backend);
    SKIP_WITHOUT_POSTGRES(backend);
    const auto storage = openStorage();
    QVERIFY(storage);

    QCOMPARE(storeOne(*storage, writeOf(vaultId('a'), "stored")), WriteOutcome::Created);
    const LoadResult result = storage->load(vaultId('b'));
    QVERIFY2(result, qPrintable(result ? QString() : result.error()));
    QVERIFY(!result.value());
}

void TestVaultStorage::storesExactBytes_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("data");

    const QList<std::pair<const char *, QByteArray>> payloads{
        {"ASCII", "{\"v\":1}"},
        {"empty", QByteArray()},
        {"NUL and UTF-8", QByteArray("a\0b \xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa6 \0", 17)},
        {"16 MiB of every byte value", allBytes(16 * 1024 * 1024)},
    };
    for (const QString &backend : {sqlite, postgres}) {
        for (const auto &[name, data] : payloads)
            QTest::addRow("%s: %s", qPrintable(backend), name) << backend << data;
    }
}

void TestVaultStorage::storesExactBytes()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, data);
    SKIP_WITHOUT_POSTGRES(backend);
    const auto storage = openStorage();
    QVERIFY(storage);
    const QByteArray id = vaultId('c');

    QCOMPARE(storeOne(*storage, writeOf(id, data)), WriteOutcome::Created);
    LoadResult loaded = storage->load(id);
    QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error()));
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data.size(), data.size());
    QVERIFY(loaded.value()->data == data);
    QCOMPARE(loaded.value()->etag, entityTag(data));

    // The same vault again: replaced, and the new text is exactly what is read back.
    const QByteArray next = data + QByteArray("\0+", 2);
    QCOMPARE(storeOne(*storage, writeOf(id, next)), WriteOutcome::Replaced);
    loaded = storage->load(id);
    QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error()));
    QVERIFY(loaded.value());
    QVERIFY(loaded.value()->data == next);
    QCOMPARE(loaded.value()->etag, entityTag(next));
}

void TestVaultStorage::appliesBatchInOrder()
{
    QFETCH(QString, backend);
    SKIP_WITHOUT_POSTGRES(backend);
    const auto storage = openStorage();
    QVERIFY(storage);
    const QByteArray x = vaultId('1');
    const QByteArray y = vaultId('2');

    // Each If-Match is judged against what the writes before it in the batch left.
    const QList<WriteOutcome> outcomes = storeBatch(
        *storage, {writeOf(x, "first"), writeOf(x, "second", std::vector{entityTag("first")}),
                   writeOf(x, "third", std::vector{entityTag("first")}), writeOf(y, "other"),
                   writeOf(x, "fourth", std::vector{entityTag("second")})});
    QCOMPARE(outcomes,
             (QList{WriteOutcome::Created, WriteOutcome::Replaced, WriteOutcome::PreconditionFailed,
                    WriteOutcome::Created, WriteOutcome::Replaced}));

    const LoadResult loadedX = storage->load(x);
    QVERIFY(loadedX.value());
    QCOMPARE(loadedX.value()->data, QByteArray("fourth"));
    QCOMPARE(loadedX.value()->etag, entityTag("fourth"));
    const LoadResult loadedY = storage->load(y);
    QVERIFY(loadedY.value());
    QCOMPARE(loadedY.value()->data, QByteArray("other"));
}

void TestVaultStorage::honoursPreconditions_data()
{
    using Tags = std::optional<QList<QByteArray>>;
    QTest::addColumn<QString>("backend");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<Tags>("ifMatch");     // none: no If-Match header
    QTest::addColumn<Tags>("ifNoneMatch"); // none: no If-None-Match header
    QTest::addColumn<WriteOutcome>("outcome");

    const QByteArray current = entityTag("current");
    const QByteArray weak = "W/" + current;
    const QByteArray other = entityTag("other");
    const QByteArray unquoted = current.mid(1, current.size() - 2);
    struct Case
    {
        const char *name;
        bool stored;
        Tags ifMatch;
        Tags ifNoneMatch;
        WriteOutcome outcome;
    };
    const Tags none;
    const auto listed = [](QList<QByteArray> tags) { return Tags(std::move(tags)); };
    const QList<Case> cases{
        {"If-Match * on a missing vault", false, listed({"*"}), none,
         WriteOutcome::PreconditionFailed},
        {"If-Match * on a stored vault", true, listed({"*"}), none, WriteOutcome::Replaced},
        {"If-Match current tag on a missing vault", false, listed({current}), none,
         WriteOutcome::PreconditionFailed},
        {"If-Match current tag", true, listed({current}), none, WriteOutcome::Replaced},
        {"If-Match current tag last in a list", true, listed({other, weak, current}), none,
         WriteOutcome::Replaced},
        {"If-Match other tags only", true, listed({other, entityTag("")}), none,
         WriteOutcome::PreconditionFailed},
        {"If-Match weak form of the current tag", true, listed({weak}), none,
         WriteOutcome::PreconditionFailed},
        {"If-Match current tag without quotes", true, listed({unquoted}), none,
         WriteOutcome::PreconditionFailed},
        {"If-None-Match * on a missing vault", false, none, listed({"*"}), WriteOutcome::Created},
        {"If-None-Match * on a stored vault", true, none, listed({"*"}),
         WriteOutcome::PreconditionFailed},
        {"If-None-Match current tag", true, none, listed({current}),
         WriteOutcome::PreconditionFailed},
        {"If-None-Match current tag last in a list", true, none, listed({other, current}),
         WriteOutcome::PreconditionFailed},
        {"If-None-Match weak form of the current tag", true, none, listed({weak}),
         WriteOutcome::PreconditionFailed},
        {"If-None-Match other tags only", true, none, listed({other, "W/" + other}),
         WriteOutcome::Replaced},
        {"If-None-Match a tag on a missing vault", false, none, listed({current}),
         WriteOutcome::Created},
        {"If-None-Match malformed on a missing vault", false, none, listed({unquoted}),
         WriteOutcome::PreconditionFailed},
        {"If-None-Match malformed after another tag", true, none, listed({other, unquoted}),
         WriteOutcome::PreconditionFailed},
        {"If-None-Match empty", false, none, listed({}), WriteOutcome::PreconditionFailed},
        {"both, both holding", true, listed({current}), listed({other}), WriteOutcome::Replaced},
        {"both, If-None-Match failing", true, listed({current}), listed({current}),
         WriteOutcome::PreconditionFailed},
        {"both, If-Match failing", true, listed({other}), listed({other}),
         WriteOutcome::PreconditionFailed},
        {"If-Match and If-None-Match * on a missing vault", false, listed({"*"}), listed({"*"}),
         WriteOutcome::PreconditionFailed},
    };
    for (const QString &backend : {sqlite, postgres}) {
        for (const Case &c : cases)
            QTest::addRow("%s: %s", qPrintable(backend), c.name)
                << backend << c.stored << c.ifMatch << c.ifNoneMatch << c.outcome;
    }
}

void TestVaultStorage::honoursPreconditions()
{
    using Tags = std::optional<QList<QByteArray>>;
    QFETCH(QString, backend);
    QFETCH(bool, stored);
    QFETCH(Tags, ifMatch);
    QFETCH(Tags, ifNoneMatch);
    QFETCH(WriteOutcome, outcome);
    SKIP_WITHOUT_POSTGRES(backend);
    const auto storage = openStorage();
    QVERIFY(storage);
    const QByteArray id = vaultId('d');
    if (stored)
        QCOMPARE(storeOne(*storage, writeOf(id, "current")), WriteOutcome::Created);

    QCOMPARE(storeOne(*storage, writeOf(id, "new", headerTags(ifMatch), headerTags(ifNoneMatch))),
             outcome);

    const LoadResult loaded = storage->load(id);
    QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error()));
    if (outcome == WriteOutcome::Replaced || outcome == WriteOutcome::Created) {
        QVERIFY(loaded.value());
        QCOMPARE(loaded.value()->data, QByteArray("new"));
    } else if (stored) {
        // A failed precondition leaves the vault as it was.
        QVERIFY(loaded.value());
        QCOMPARE(loaded.value()->data, QByteArray("current"));
        QCOMPARE(loaded.value()->etag, entityTag("current"));
    } else {
        QVERIFY(!loaded.value());
    }
}

void TestVaultStorage::failedBatchChangesNothing()
{
    QFETCH(QString, backend);
    SKIP_WITHOUT_POSTGRES(backend);
    const auto storage = openStorage();
    QVERIFY(storage);
    const QByteArray kept = vaultId('e');
    const QByteArray added = vaultId('f');
    const QByteArray refused = vaultId('9');
    QCOMPARE(storeOne(*storage, writeOf(kept, "kept text")), WriteOutcome::Created);
    QCOMPARE(refuseWritesOf(refused), QString());

    const Result<std::vector<WriteOutcome>> failed =
        storage->store(std::vector{writeOf(kept, "replacing text"), writeOf(added, "added text"),
                                   writeOf(refused, "refused text")});
    QVERIFY(!failed);
    const QString &error = failed.error();
    QVERIFY(!error.isEmpty());
    // The log learns why, but nothing of the vaults: no identity, no payload.
    for (const QString &secret : {QString::fromLatin1(kept), QString::fromLatin1(added),
                                  QString::fromLatin1(refused), u"text"_s})
        QVERIFY2(!error.contains(secret), qPrintable(error));

    // The writes before the failing one were rolled back with it.
    LoadResult loaded = storage->load(kept);
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data, QByteArray("kept text"));
    QCOMPARE(loaded.value()->etag, entityTag("kept text"));
    QVERIFY(!storage->load(added).value());
    QVERIFY(!storage->load(refused).value());

    // And the storage goes on: the next batch is not caught in the failed transaction.
    QCOMPARE(storeBatch(*storage, {writeOf(added, "added text"), writeOf(kept, "replacing")}),
             (QList{WriteOutcome::Created, WriteOutcome::Replaced}));
    loaded = storage->load(kept);
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data, QByteArray("replacing"));
}

void TestVaultStorage::keepsVaultsAcrossReopening()
{
    QFETCH(QString, backend);
    SKIP_WITHOUT_POSTGRES(backend);
    const QByteArray id = vaultId('0');
    const QByteArray data("kept\0across", 11);
    {
        const auto storage = openStorage();
        QVERIFY(storage);
        QCOMPARE(storeOne(*storage, writeOf(id, data)), WriteOutcome::Created);
    }
    const auto reopened = openStorage();
    QVERIFY(reopened);
    const LoadResult loaded = reopened->load(id);
    QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error()));
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data, data);
    QCOMPARE(storeOne(*reopened, writeOf(id, "again", std::vector{entityTag(data)})),
             WriteOutcome::Replaced);
}

void TestVaultStorage::loadsConsistentVaultsWhileStoring()
{
    QFETCH(QString, backend);
    SKIP_WITHOUT_POSTGRES(backend);
    const auto storage = openStorage();
    QVERIFY(storage);
    const QByteArray id = vaultId('7');
    QCOMPARE(storeOne(*storage, writeOf(id, "version 0")), WriteOutcome::Created);

    // Readers on several threads share the pool while the writer replaces the vault: each
    // answer is one whole version, its text with its own tag.
    constexpr int readers = 6;
    constexpr int versions = 40;
    std::latch start(readers + 1);
    std::vector<std::future<QString>> read;
    for (int r = 0; r < readers; ++r) {
        read.push_back(std::async(std::launch::async, [&]() -> QString {
            start.arrive_and_wait();
            for (int i = 0; i < versions; ++i) {
                const LoadResult loaded = storage->load(id);
                if (!loaded)
                    return loaded.error();
                if (!loaded.value() || !loaded.value()->data.startsWith("version ") ||
                    loaded.value()->etag != entityTag(loaded.value()->data))
                    return u"torn or missing vault"_s;
            }
            return {};
        }));
    }
    start.arrive_and_wait();
    for (int i = 1; i <= versions; ++i)
        QCOMPARE(storeOne(*storage, writeOf(id, "version " + QByteArray::number(i))),
                 WriteOutcome::Replaced);
    for (auto &reader : read)
        QCOMPARE(reader.get(), QString());
}

void TestVaultStorage::loadsTagsAlone()
{
    QFETCH(QString, backend);
    SKIP_WITHOUT_POSTGRES(backend);
    // Two storages on one database, as two processes have them.
    const auto first = openStorage();
    QVERIFY(first);
    const auto second = openStorage();
    QVERIFY(second);
    const QByteArray id = vaultId('t');
    QCOMPARE(tagOf(*first, id), QByteArray("<missing>"));

    // Longer than a page, so stored apart from the rest of the row.
    const QByteArray text = allBytes(20'000);
    QCOMPARE(storeOne(*first, writeOf(id, text)), WriteOutcome::Created);
    QCOMPARE(tagOf(*first, id), entityTag(text));
    QCOMPARE(tagOf(*second, id), entityTag(text));
    QCOMPARE(storeOne(*second, writeOf(id, "newer")), WriteOutcome::Replaced);
    QCOMPARE(tagOf(*first, id), entityTag("newer"));
    QCOMPARE(tagOf(*first, vaultId('u')), QByteArray("<missing>"));
}

void TestVaultStorage::sqliteIndexesTagsOfEarlierDatabases()
{
    // A database as the first releases made it: the table alone.
    const QString folder = m_dir->filePath(u"vault"_s);
    QVERIFY(QDir().mkpath(folder));
    const QByteArray path = QFile::encodeName(QDir(folder).filePath(u"vaults.sqlite3"_s));
    const QByteArray id = vaultId('e');
    const QByteArray made = "PRAGMA journal_mode=WAL;"
                            "CREATE TABLE vaults (id TEXT PRIMARY KEY NOT NULL, data BLOB NOT NULL,"
                            " etag TEXT NOT NULL, updated_at INTEGER NOT NULL);"
                            "INSERT INTO vaults VALUES ('" +
                            id + "', CAST('earlier' AS BLOB), '" + entityTag("earlier") + "', 0)";
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.constData(), &db), SQLITE_OK);
    const auto closeDb = qScopeGuard([&db] { sqlite3_close(db); });
    QCOMPARE(sqlite3_exec(db, made.constData(), nullptr, nullptr, nullptr), SQLITE_OK);

    const auto storage = openStorage(sqlite);
    QVERIFY(storage);
    QCOMPARE(tagOf(*storage, id), entityTag("earlier"));
    QCOMPARE(dataOf(*storage, id), QByteArray("earlier"));

    // The tag comes from the index alone, not from the row behind the text.
    sqlite3_stmt *statement = nullptr;
    QByteArray plan;
    QCOMPARE(sqlite3_prepare_v2(
                 db,
                 "EXPLAIN QUERY PLAN SELECT etag FROM vaults INDEXED BY vaults_tags WHERE id = ?1",
                 -1, &statement, nullptr),
             SQLITE_OK);
    while (sqlite3_step(statement) == SQLITE_ROW)
        plan += reinterpret_cast<const char *>(sqlite3_column_text(statement, 3));
    sqlite3_finalize(statement);
    QVERIFY2(plan.contains("COVERING INDEX"), plan.constData());
}

void TestVaultStorage::writerCommitsDurably_data()
{
    QTest::addColumn<QString>("backend");
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("turnedOffBy"); // what sets synchronous_commit off beforehand

    QTest::newRow("sqlite: synchronous FULL")
        << sqlite << QByteArray("synchronous") << QByteArray("2") << QString();
    QTest::newRow("sqlite: journal_mode WAL")
        << sqlite << QByteArray("journal_mode") << QByteArray("wal") << QString();
    for (const QString &by : {QString(), u"database"_s, u"role"_s})
        QTest::addRow("postgres: synchronous_commit on%s%s",
                      by.isEmpty() ? "" : ", though off for the ", qPrintable(by))
            << postgres << QByteArray("synchronous_commit") << QByteArray("on") << by;
}

// A stored payload is answered 2xx only once it is on disk. These settings are per connection,
// so they are read from the storage's own writer, after it has written.
void TestVaultStorage::writerCommitsDurably()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, setting);
    QFETCH(QByteArray, value);
    QFETCH(QString, turnedOffBy);
    SKIP_WITHOUT_POSTGRES(backend);

    QString url;
    std::optional<QByteArray> role;
    QByteArray database;
    const auto restore = qScopeGuard([&] {
        if (!database.isEmpty())
            QCOMPARE(m_admin->exec("ALTER DATABASE " + database + " RESET synchronous_commit"),
                     QString());
        if (role)
            QCOMPARE(m_admin->exec("DROP OWNED BY " + *role + "; DROP ROLE " + *role), QString());
    });
    if (backend == postgres) {
        url = postgresUrl();
        if (turnedOffBy == u"database"_s) {
            database = m_admin->value("SELECT quote_ident(current_database())");
            QCOMPARE(m_admin->exec("ALTER DATABASE " + database + " SET synchronous_commit = off"),
                     QString());
        } else if (turnedOffBy == u"role"_s) {
            role = m_schema.toLatin1() + "_vault";
            QCOMPARE(m_admin->exec("CREATE ROLE " + *role + " LOGIN; GRANT ALL ON SCHEMA " +
                                   m_schema.toLatin1() + " TO " + *role + "; ALTER ROLE " + *role +
                                   " SET synchronous_commit = off"),
                     QString());
            url = postgresUrl({}, QString::fromLatin1(*role));
        }
        // A session of the test's own, opened as the storage's are, starts with the default
        // the storage has to overcome.
        PgSession plain(url);
        QCOMPARE(plain.value("SHOW synchronous_commit"),
                 QByteArray(turnedOffBy.isEmpty() ? "on" : "off"));
    }

    std::unique_ptr<VaultStorage> storage;
    if (backend == sqlite) {
        storage = openStorage(sqlite);
    } else {
        auto opened = PostgresVaultStorage::open(url);
        QVERIFY2(opened, qPrintable(opened ? QString() : opened.error()));
        storage = std::move(opened).value();
    }
    QVERIFY(storage);
    QCOMPARE(storeOne(*storage, writeOf(vaultId('a'), "text")), WriteOutcome::Created);

    if (backend == sqlite)
        QCOMPARE(static_cast<SqliteVaultStorage &>(*storage).writerPragma(setting), value);
    else
        QCOMPARE(static_cast<PostgresVaultStorage &>(*storage).writerSetting(setting), value);
}

void TestVaultStorage::sqliteWritesAheadInWalMode()
{
    const auto storage = openStorage(sqlite);
    QVERIFY(storage);
    QCOMPARE(storeOne(*storage, writeOf(vaultId('a'), "text")), WriteOutcome::Created);

    // journal_mode is kept in the database file, so every other connection (the readers')
    // writes ahead too.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open_v2(QFile::encodeName(m_sqlitePath).constData(), &db, SQLITE_OPEN_READONLY,
                             nullptr),
             SQLITE_OK);
    sqlite3_stmt *statement = nullptr;
    QByteArray mode;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
        mode = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    QCOMPARE(mode, QByteArray("wal"));
}

void TestVaultStorage::readerPoolKeepsFewIdleConnections_data()
{
    QTest::addColumn<int>("given");
    QTest::addColumn<bool>("cleared");
    QTest::addColumn<int>("kept");
    constexpr int capacity = int(ReaderPool<CountedConnection>::capacity);
    QTest::newRow("fewer than it keeps") << 3 << false << 3;
    QTest::newRow("as many as it keeps") << capacity << false << capacity;
    QTest::newRow("a burst beyond") << capacity + 4 << false << capacity;
    QTest::newRow("cleared") << 5 << true << 0;
}

void TestVaultStorage::readerPoolKeepsFewIdleConnections()
{
    QFETCH(int, given);
    QFETCH(bool, cleared);
    QFETCH(int, kept);
    int open = 0;
    ReaderPool<CountedConnection> pool;
    for (int i = 0; i < given; ++i)
        pool.give(std::make_unique<CountedConnection>(&open));
    if (cleared)
        pool.clear();
    // What the pool does not keep is closed at once, not left open on the database.
    QCOMPARE(open, kept);

    std::vector<std::unique_ptr<CountedConnection>> taken;
    while (std::unique_ptr<CountedConnection> connection = pool.take())
        taken.push_back(std::move(connection));
    QCOMPARE(int(taken.size()), kept);
    QCOMPARE(open, kept);
}

void TestVaultStorage::postgresDescribesServerWithoutCredentials()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    const auto storage = PostgresVaultStorage::open(postgresUrl(u"pw-never-shown"_s));
    QVERIFY2(storage, qPrintable(storage ? QString() : storage.error()));
    const QUrl url(m_baseUrl);
    QCOMPARE(storage.value()->description(), u"PostgreSQL "_s + url.host() + url.path());
}

void TestVaultStorage::postgresOpenFailsWithoutLeakingPassword_data()
{
    QTest::addColumn<QString>("url"); // with {base} for the test server's URL
    QTest::addColumn<QString>("mentions");

    QTest::newRow("unreadable URL")
        << u"postgresql://vault:pw%zzsecret@localhost/vaults"_s << u"URL"_s;
    QTest::newRow("unknown parameter")
        << u"postgresql://vault:pwsecret@localhost/vaults?pwsecret=1"_s << u"URL"_s;
    QTest::newRow("nothing listening")
        << u"postgresql://vault:pwsecret@127.0.0.1:1/vaults?connect_timeout=5"_s
        << u"cannot connect"_s;
    QTest::newRow("unknown database") << u"{base}_missing"_s << u"does not exist"_s;
    QTest::newRow("table of another program") << u"{base}"_s << u"not one of"_s;
}

void TestVaultStorage::postgresOpenFailsWithoutLeakingPassword()
{
    QFETCH(QString, url);
    QFETCH(QString, mentions);
    if (url.startsWith(u"{base}"_s)) {
        SKIP_WITHOUT_POSTGRES(postgres);
        // Trust authentication lets the password pass; it must still stay out of the message.
        if (url == u"{base}"_s) {
            url = postgresUrl(u"pwsecret"_s);
            QCOMPARE(m_admin->exec("CREATE TABLE " + m_schema.toLatin1() +
                                   ".pinlark_vaults (id text PRIMARY KEY, data text, etag text)"),
                     QString());
        } else {
            QUrl base(m_baseUrl);
            base.setPassword(u"pwsecret"_s);
            url.replace(u"{base}"_s, base.toString());
        }
    }

    const auto opened = PostgresVaultStorage::open(url);
    QVERIFY(!opened);
    const QString &error = opened.error();
    QVERIFY2(error.contains(mentions), qPrintable(error));
    QVERIFY2(!error.contains(u"secret"_s), qPrintable(error));
}

void TestVaultStorage::postgresStartsTogetherOnEmptyDatabase()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    // Several processes starting at once on a database without the table: each makes it or
    // finds it, none fails.
    constexpr int processes = 8;
    const QString url = postgresUrl();
    std::latch start(processes);
    std::vector<std::future<QString>> opened;
    for (int i = 0; i < processes; ++i) {
        opened.push_back(std::async(std::launch::async, [&]() -> QString {
            start.arrive_and_wait();
            const auto storage = PostgresVaultStorage::open(url);
            return storage ? QString() : storage.error();
        }));
    }
    for (auto &result : opened)
        QCOMPARE(result.get(), QString());
}

void TestVaultStorage::postgresUsesTableMadeByAdministrator()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    // The administrator made the table and lets the Vault's role use it, nothing more: it
    // may not create anything in the schema.
    const QByteArray schema = m_schema.toLatin1();
    const QByteArray role = schema + "_vault";
    QCOMPARE(m_admin->exec("CREATE TABLE " + schema +
                           ".pinlark_vaults (id text PRIMARY KEY, data bytea NOT NULL,"
                           " etag text NOT NULL, updated_at timestamptz NOT NULL DEFAULT now());"
                           "CREATE ROLE " +
                           role + " LOGIN; GRANT USAGE ON SCHEMA " + schema + " TO " + role +
                           "; GRANT SELECT, INSERT, UPDATE ON " + schema + ".pinlark_vaults TO " +
                           role),
             QString());
    const auto dropRole = qScopeGuard([&] {
        QCOMPARE(m_admin->exec("DROP OWNED BY " + role + "; DROP ROLE " + role), QString());
    });

    const auto opened = PostgresVaultStorage::open(postgresUrl({}, QString::fromLatin1(role)));
    QVERIFY2(opened, qPrintable(opened ? QString() : opened.error()));
    VaultStorage &storage = *opened.value();
    const QByteArray id = vaultId('6');
    QCOMPARE(storeOne(storage, writeOf(id, "text")), WriteOutcome::Created);
    QCOMPARE(dataOf(storage, id), QByteArray("text"));
    // It could not make the table of miss budgets: sharing them fails and says why.
    const Result<double> taken =
        storage.missLedger()->takeMiss(QByteArray("\x0a\0\0\x01", 4), 4, 60s);
    QVERIFY(!taken);
    QVERIFY2(taken.error().contains(u"pinlark_misses"_s), qPrintable(taken.error()));
}

void TestVaultStorage::postgresSharesMissBudgets()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    // Two servers on one database, taking a guesser's misses at the same moment from many
    // threads: none is lost, and the budget never goes below nothing.
    const auto first = openStorage(postgres);
    const auto second = openStorage(postgres);
    QVERIFY(first && second);
    const QByteArray guesser("\xc0\0\x02\x01", 4);
    QCOMPARE(first->missLedger()->missesLeft(guesser, 20, 3600s).value(), 20.0);
    constexpr int takers = 8;
    constexpr int each = 3;
    std::latch start(takers);
    std::vector<std::future<QString>> taken;
    for (int i = 0; i < takers; ++i) {
        MissLedger *const ledger = (i % 2 ? first : second)->missLedger();
        taken.push_back(std::async(std::launch::async, [&start, ledger, &guesser] {
            start.arrive_and_wait();
            for (int j = 0; j < each; ++j) {
                if (const Result<double> left = ledger->takeMiss(guesser, 20, 3600s); !left)
                    return left.error();
            }
            return QString();
        }));
    }
    for (auto &result : taken)
        QCOMPARE(result.get(), QString());
    // 24 taken from 20, with a refill of one miss per 3 minutes meanwhile.
    QVERIFY(second->missLedger()->missesLeft(guesser, 20, 3600s).value() < 0.1);
    QVERIFY(first->missLedger()->takeMiss(guesser, 20, 3600s).value() < 0.1);

    // A bucket that has refilled is deleted by the next server to take a miss, so the table
    // holds only the clients that missed lately. (Every server here under the same rule now,
    // one that refills in a second.)
    const QByteArray quick("\xc0\0\x02\x02", 4);
    QCOMPARE(first->missLedger()->takeMiss(quick, 2, 1s).value(), 1.0);
    const QByteArray rows = "SELECT count(*) FROM " + m_schema.toLatin1() + ".pinlark_misses";
    QCOMPARE(m_admin->value(rows), QByteArray("2"));
    QTest::qSleep(1500);
    const auto third = openStorage(postgres);
    QVERIFY(third);
    QCOMPARE(third->missLedger()->takeMiss(QByteArray("\xc0\0\x02\x03", 4), 2, 1s).value(), 1.0);
    QCOMPARE(m_admin->value(rows), QByteArray("1"));
}

void TestVaultStorage::postgresSharesOneDatabase()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    const auto first = openStorage(postgres);
    const auto second = openStorage(postgres);
    QVERIFY(first && second);
    const QByteArray id = vaultId('5');

    QCOMPARE(storeOne(*first, writeOf(id, "from first")), WriteOutcome::Created);
    LoadResult loaded = second->load(id);
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data, QByteArray("from first"));

    QCOMPARE(storeOne(*second, writeOf(id, "from second", std::vector{loaded.value()->etag})),
             WriteOutcome::Replaced);
    loaded = first->load(id);
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data, QByteArray("from second"));
    // The first process's If-Match is judged against the other's write, not a copy of its own.
    QCOMPARE(storeOne(*first, writeOf(id, "stale", std::vector{entityTag("from first")})),
             WriteOutcome::PreconditionFailed);
}

void TestVaultStorage::postgresRaceOnNewVault_data()
{
    QTest::addColumn<bool>("otherCommits");
    QTest::addColumn<bool>("ifNoneMatch"); // the write is sent with If-None-Match: *
    QTest::addColumn<WriteOutcome>("outcome");

    QTest::newRow("other process commits first") << true << false << WriteOutcome::Replaced;
    QTest::newRow("other process rolls back") << false << false << WriteOutcome::Created;
    // The precondition is judged again once the other process is done, in the same
    // transaction as the write: the vault it created makes If-None-Match: * fail.
    QTest::newRow("other process commits first, If-None-Match: *")
        << true << true << WriteOutcome::PreconditionFailed;
    QTest::newRow("other process rolls back, If-None-Match: *")
        << false << true << WriteOutcome::Created;
}

void TestVaultStorage::postgresRaceOnNewVault()
{
    QFETCH(bool, otherCommits);
    QFETCH(bool, ifNoneMatch);
    QFETCH(WriteOutcome, outcome);
    SKIP_WITHOUT_POSTGRES(postgres);
    const auto storage = openStorage(postgres);
    QVERIFY(storage);
    const QByteArray id = vaultId('3');

    // Another process has inserted the same new vault but not committed yet: the storage finds
    // no row and its insert waits on the unique index. (Declared in this order, the other
    // session ends before the store is waited for, should the test stop early.)
    std::future<WriteOutcome> stored;
    PgSession other(m_baseUrl);
    QCOMPARE(other.exec("BEGIN; INSERT INTO " + m_schema.toLatin1() +
                        ".pinlark_vaults (id, data, etag) VALUES ('" + id + "', 'other', 'x')"),
             QString());
    const VaultWrite mine = ifNoneMatch
                                ? writeOf(id, "mine", std::nullopt, std::vector<QByteArray>{"*"})
                                : writeOf(id, "mine");
    stored = std::async(std::launch::async, [&] { return storeOne(*storage, mine); });
    QTRY_COMPARE_WITH_TIMEOUT(storageSessionsWaitingForLock(), 1, 60'000);
    QCOMPARE(other.exec(otherCommits ? "COMMIT" : "ROLLBACK"), QString());

    // Created only when nothing else was ever committed; the last write wins either way,
    // unless its precondition failed.
    QCOMPARE(stored.get(), outcome);
    const LoadResult loaded = storage->load(id);
    QVERIFY(loaded.value());
    QCOMPARE(loaded.value()->data,
             QByteArray(outcome == WriteOutcome::PreconditionFailed ? "other" : "mine"));
}

void TestVaultStorage::postgresRetriesBatchThatLostDeadlock()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    const auto storage = openStorage(postgres);
    QVERIFY(storage);
    const QByteArray x = vaultId('a');
    const QByteArray y = vaultId('b');
    QCOMPARE(storeBatch(*storage, {writeOf(x, "x0"), writeOf(y, "y0")}),
             (QList{WriteOutcome::Created, WriteOutcome::Created}));

    // Another process locks y, then x, while the storage's batch holds x and waits for y. The
    // other session waits a minute before it looks for deadlocks, so the storage's (after the
    // default second) is the one the server aborts.
    const QByteArray table = m_schema.toLatin1() + ".pinlark_vaults";
    std::future<QList<WriteOutcome>> stored;
    PgSession other(m_baseUrl);
    QCOMPARE(other.exec("SET deadlock_timeout = '60s'; BEGIN; SELECT 1 FROM " + table +
                        " WHERE id = '" + y + "' FOR UPDATE"),
             QString());
    stored = std::async(std::launch::async, [&] {
        return storeBatch(*storage,
                          {writeOf(x, "x1"), writeOf(y, "y1", std::vector{entityTag("y0")})});
    });
    QTRY_COMPARE_WITH_TIMEOUT(storageSessionsWaitingForLock(), 1, 60'000);
    QCOMPARE(other.exec("SELECT 1 FROM " + table + " WHERE id = '" + x + "' FOR UPDATE"),
             QString());
    QCOMPARE(other.exec("COMMIT"), QString());

    // The aborted batch was tried again as a whole once the other process was done.
    QCOMPARE(stored.get(), (QList{WriteOutcome::Replaced, WriteOutcome::Replaced}));
    QCOMPARE(dataOf(*storage, x), QByteArray("x1"));
    QCOMPARE(dataOf(*storage, y), QByteArray("y1"));
}

void TestVaultStorage::postgresHealsLostConnections()
{
    SKIP_WITHOUT_POSTGRES(postgres);
    const auto storage = openStorage(postgres);
    QVERIFY(storage);
    const QByteArray id = vaultId('4');
    QCOMPARE(storeOne(*storage, writeOf(id, "before")), WriteOutcome::Created);
    QVERIFY(storage->load(id).value());

    for (int round = 0; round < 2; ++round) {
        // The server ends every session of the storage (a restart does the same): the writer's
        // and the idle reader's.
        int ended = 0;
        QCOMPARE(terminateStorageSessions(&ended), QString());
        QCOMPARE(ended, 2);
        QTRY_COMPARE_WITH_TIMEOUT(
            m_admin
                ->value("SELECT count(*) FROM pg_stat_activity WHERE application_name = '" +
                        m_schema.toLatin1() + "'")
                .toInt(),
            0, 60'000);

        // The next calls go through on new connections.
        const LoadResult loaded = storage->load(id);
        QVERIFY2(loaded, qPrintable(loaded ? QString() : loaded.error()));
        QVERIFY(loaded.value());
        const QByteArray next = "after " + QByteArray::number(round);
        QCOMPARE(storeOne(*storage, writeOf(id, next, std::vector{loaded.value()->etag})),
                 WriteOutcome::Replaced);
        QCOMPARE(dataOf(*storage, id), next);
    }
}

QTEST_GUILESS_MAIN(TestVaultStorage)

#include "tst_vaultstorage.moc"
