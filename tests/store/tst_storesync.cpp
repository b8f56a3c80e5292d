/*
 * Exercises PinlarkStore's sync against a ScriptedVaultServer: the passport code, hand and
 * automatic syncs, deletions, conflict copies and the sync state file. Each test builds one or
 * more Machine values, each with its own temporary folder, settings file, clock and sound
 * recorder, and starts a store on them; two Machines on one server stand for two computers sharing
 * one code. Syncs finish through the event loop, so helpers such as waitForIdle poll isSyncing and
 * then call waitForSaves before anything on disk is compared with cards(). The vault's contents
 * are read and planted with the same encrypt, encodePostBody, decodeGetAnswer and decrypt helpers,
 * under the path vaultPath derives from the code.
 */
#include "model/NoteJSON.h"
#include "store/PinlarkStore.h"
#include "tests/support/RecordingSoundPlayer.h"
#include "tests/support/ScriptedVaultServer.h"
#include "tests/support/StoreTestHelpers.h"
#include "tests/support/TestPrinters.h"
#include "vault/VaultExchange.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cmath>
#include <memory>
#include <optional>
#include <sys/stat.h>

using namespace Qt::StringLiterals;
using Answer = ScriptedVaultServer::Answer;
using StoreTest::card;
using StoreTest::readBytes;
using StoreTest::writeBytes;

// Makes Answer known to the meta-type system, so that QList<Answer> can be a data column of
// aFailedSyncLeavesCardsAndFileAlone_data and come back through QFETCH.
Q_DECLARE_METATYPE(ScriptedVaultServer::Answer)

namespace {

// Already in normalised form: syncWithAnEmptyVaultPushesTheLocalStack types it with blanks and
// lower case and expects exactly this text to be stored.
const QString code = u"PLK-7KQ2MX"_s;
// Upper bound for every wait on a sync or a server request; a passing test returns as soon as its
// condition holds, so only a failure costs the full 30 seconds.
constexpr int syncWaitMs = 30'000;

// Every answer the completion gave, in order.
struct Completions
{
    // Each pair is the (success, message) one call of the completion received; a sync that answers
    // twice shows up as two entries.
    QList<std::pair<bool, QString>> answers;
    // The returned completion captures this, so the Completions must outlive every sync it was
    // given to; the tests keep it on their own stack for that reason.
    PinlarkStore::SyncCompletion record()
    {
        return [this](bool success, const QString &message) { answers.append({success, message}); };
    }
};

// Depends only on the hash of `code`, so every Machine syncing with that code reads and writes the
// same stored body on the server.
QString vaultPath()
{
    return u"/vault/pinlark/"_s + PinlarkVaultSync::vaultHash(code);
}

// One machine: its notes folder, its settings, its store.
struct Machine
{
    // Cards, when given, become the notes file before any store starts; with none, no folder is
    // made and the store starts without a notes file. A null server leaves the vault endpoint at
    // its default, for tests that never reach the network or that supply their own client.
    explicit Machine(const ScriptedVaultServer *server, const QList<NoteCard> &cards = {})
    {
        folder = dir.path() + u"/Pinlark"_s;
        settingsFile = dir.path() + u"/Pinlark.conf"_s;
        if (!cards.isEmpty() &&
            (!QDir().mkpath(folder) || !writeBytes(notesPath(), NoteJSON::encodeCards(cards))))
            qFatal("cannot write the notes file of a test");
        if (server) {
            vault.baseUrl = server->baseUrl();
            vault.caFile = server->caFile();
            vault.timeoutMs = 10'000;
        }
    }

    // Builds a new store from the fields as they are now, so a test sets now, schedule,
    // undoDeleteMs, client or vault before calling it. The tests reset the old store before
    // calling it again, so only one store works on the folder at a time.
    PinlarkStore &start()
    {
        PinlarkStore::Environment environment;
        environment.sounds = &sounds;
        environment.notesFolder = folder;
        environment.settingsFile = settingsFile;
        environment.vault = vault;
        environment.log = [this](const QString &line) { log.append(line); };
        // Reads `now` at each call, so a test moves the store's time forward by changing the
        // field, with no restart.
        environment.clock = [this] { return Timestamp{now}; };
        environment.syncSchedule = schedule;
        environment.undoDeleteMs = undoDeleteMs;
        environment.syncClient = client;
        store = std::make_unique<PinlarkStore>(std::move(environment));
        return *store;
    }

    [[nodiscard]] QString notesPath() const { return folder + u"/notes.json"_s; }
    [[nodiscard]] QString syncStatePath() const { return folder + u"/sync-state.json"_s; }
    // A fresh QSettings on the file shows what is on disk, not what the store holds in memory; an
    // absent key gives an empty string.
    [[nodiscard]] QString storedCode() const
    {
        return QSettings(settingsFile, QSettings::IniFormat)
            .value(u"pinlark_passport_code"_s)
            .toString();
    }

    QTemporaryDir dir;
    QString folder;
    QString settingsFile;
    PinlarkVaultSync::VaultEndpoint vault;
    RecordingSoundPlayer sounds;
    QStringList log;
    // Whole seconds, so that edits survive the millisecond text of the notes file.
    double now = 1000.0;
    PinlarkStore::SyncSchedule schedule;
    // Starts at the store's default; aDeleteSyncsOnlyOnceItCannotBeUndone raises it before
    // start().
    int undoDeleteMs = PinlarkStore::Environment{}.undoDeleteMs;
    PinlarkStore::SyncClient client; // none: the vault above
    // Resetting it stands for quitting the program: destroying the store during a sync and
    // restarting on the same folder both go through this member.
    std::unique_ptr<PinlarkStore> store;
};

// The baseline stack: "a" carries the tag #work; failure tests compare the store with this list to
// show nothing moved.
QList<NoteCard> twoCards()
{
    return {card(u"a"_s, u"first #work"_s, 200.0), card(u"b"_s, u"second"_s, 100.0)};
}

// No sync running, and what the last one wrote is on disk.
bool waitForIdle(PinlarkStore &store)
{
    // A timeout returns false before waiting for saves; callers wrap the result in QVERIFY. The
    // saves are waited for only after the sync ends, because the sync's outcome reaches disk
    // through the writer afterwards.
    if (!QTest::qWaitFor([&] { return !store.isSyncing(); }, syncWaitMs))
        return false;
    store.waitForSaves();
    return true;
}

// A sync the user asked for, which worked.
bool syncedByHand(PinlarkStore &store)
{
    // No completion is passed, so success is judged from the status line: a good sync leaves
    // "Synced N cards!", a failed one "Sync error: ...".
    store.syncWithVault(code, {});
    return waitForIdle(store) &&
           store.syncStatusMessage().value_or(QString()).startsWith(u"Synced "_s);
}

// The automatic sync on a quick schedule, so that its tests take moments.
PinlarkStore::SyncSchedule quickSchedule()
{
    // Settle and first retry are tens of milliseconds so the automatic paths run within a test;
    // the ten-minute period, staleness and longest retry lie beyond any wait here, so the retry
    // doubling is not capped during failedAutomaticSyncsWaitLongerEachTime.
    PinlarkStore::SyncSchedule schedule;
    schedule.settleMs = 50;
    schedule.longestSettleMs = 200;
    schedule.periodMs = 600'000;
    schedule.staleMs = 600'000;
    schedule.firstRetryMs = 150;
    schedule.longestRetryMs = 600'000;
    schedule.quitWaitMs = 200;
    return schedule;
}

// Now, in whole seconds: deletions made then are recent enough for the merge to keep.
double recentSecond()
{
    // Floored like Machine::now, so edit times survive the millisecond text of the notes file when
    // a store reads it back.
    return std::floor(Timestamp::now().secondsSinceReference);
}

// Makes the card of `id` the current one and types `text` into it.
void edit(PinlarkStore &store, const QString &id, const QString &text)
{
    // setActiveIndex comes first because updateCurrentCard writes into the current card. An
    // unknown id hits qFatal, which ends the whole run rather than failing one test.
    for (qsizetype i = 0; i < store.cards().size(); ++i) {
        if (store.cards().at(i).id == id) {
            store.setActiveIndex(i);
            store.updateCurrentCard(text);
            return;
        }
    }
    qFatal("no such card");
}

// Sorted, so comparisons of which cards survived ignore their order in the stack.
QStringList idsOf(const QList<NoteCard> &cards)
{
    QStringList ids;
    for (const NoteCard &each : cards)
        ids.append(each.id);
    ids.sort();
    return ids;
}

// Recognised by the conflictTag prefix; twoMachinesWithOneCodeConverge shows such a copy beginning
// "#conflict " and ending with the losing text after a newline.
QList<NoteCard> conflictCopiesIn(const QList<NoteCard> &cards)
{
    QList<NoteCard> copies;
    for (const NoteCard &each : cards) {
        if (each.content.startsWith(PinlarkVaultSync::conflictTag))
            copies.append(each);
    }
    return copies;
}

// The text of the card of `id`, or a text no card holds.
QString textOf(const QList<NoteCard> &cards, const QString &id)
{
    for (const NoteCard &each : cards) {
        if (each.id == id)
            return each.content;
    }
    // A placeholder naming the id, so a failed QCOMPARE shows which card was missing instead of an
    // empty string.
    return u"(no card "_s + id + u')';
}

// Tests take a count before an action and wait for it to rise, because earlier syncs already left
// requests of the same method in the log.
qsizetype countOf(const ScriptedVaultServer &server, const QByteArray &method)
{
    const auto requests = server.requests();
    return std::count_if(
        requests.cbegin(), requests.cend(),
        [&](const ScriptedVaultServer::Request &each) { return each.method == method; });
}

// The cards the vault holds; none when it holds nothing readable.
QList<NoteCard> vaultCards(const ScriptedVaultServer &server)
{
    // Each failing step returns an empty list: no stored body, an answer that does not decode, one
    // holding no data, or a payload `code` cannot decrypt. An empty result can therefore mean an
    // unreadable vault as well as an empty one.
    const std::optional<QByteArray> body = server.storedBody(vaultPath());
    if (!body)
        return {};
    const auto data = PinlarkVaultSync::detail::decodeGetAnswer(*body);
    if (!data || !data.value())
        return {};
    const auto cards = PinlarkVaultSync::decrypt(*data.value(), code);
    return cards ? cards.value() : QList<NoteCard>{};
}

QByteArray vaultBodyHolding(const QList<NoteCard> &cards)
{
    // Produces what a push under `code` would have stored, letting a test plant the vault's
    // contents directly; value() takes encryption to succeed.
    return PinlarkVaultSync::detail::encodePostBody(PinlarkVaultSync::encrypt(cards, code).value());
}

} // namespace

// Slots are grouped as passport code, hand syncs, deletions and conflicts, automatic sync, and the
// sync state file; each slot makes its own server and Machines, so no state passes between tests.
class TestStoreSync final : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void aFirstStartMakesAndKeepsAPassportCode();
    void aStoredCodeIsShownAsStored();
    void thePassportCodeStaysPrivate_data();
    void thePassportCodeStaysPrivate();
    void anInvalidCodeChangesNothing_data();
    void anInvalidCodeChangesNothing();

    void syncWithAnEmptyVaultPushesTheLocalStack();
    void aFailedSyncLeavesCardsAndFileAlone_data();
    void aFailedSyncLeavesCardsAndFileAlone();
    void twoMachinesWithOneCodeConverge();
    void editsMadeDuringASyncAreKept();
    void aSecondSyncWhileOneRuns();
    void aSaveDuringASyncNeverLeavesAnOlderStackOnDisk();
    void destroyingTheStoreStopsARunningSync();

    void aDeletionReachesTheOtherMachine_data();
    void aDeletionReachesTheOtherMachine();
    void deletionsAreForgottenAfterNinetyDays();
    void anUndoneDeleteStaysOnEveryMachine_data();
    void anUndoneDeleteStaysOnEveryMachine();
    void editsOnBothMachinesKeepBothTexts();

    void anEditSyncsByItself();
    void aDeleteSyncsOnlyOnceItCannotBeUndone_data();
    void aDeleteSyncsOnlyOnceItCannotBeUndone();
    void noAutomaticSync_data();
    void noAutomaticSync();
    void failedAutomaticSyncsWaitLongerEachTime();
    void syncBeforeQuitWaitsAtMostQuitWait();
    void syncBeforeQuitWithNothingChangedAsksNothing();

    void theSyncStateIsPrivate();
    void anUnreadableSyncStateMeansNoBase_data();
    void anUnreadableSyncStateMeansNoBase();
};

void TestStoreSync::aFirstStartMakesAndKeepsAPassportCode()
{
    // The regular expression admits six characters from A to Z and 2 to 9 without I, O, 0 or 1.
    // The code is written to the settings file at once, and a restart on the same file shows the
    // same code again.
    Machine machine(nullptr);
    const QString first = machine.start().passportCode();
    QVERIFY2(QRegularExpression(u"^PLK-[A-HJ-NP-Z2-9]{6}$"_s).match(first).hasMatch(),
             qPrintable(first));
    QCOMPARE(machine.storedCode(), first);
    // The code never reaches the log.
    for (const QString &line : machine.log)
        QVERIFY(!line.contains(first));

    // The store is reset before the restart, so the second code can only come from the settings
    // file.
    machine.store.reset();
    QCOMPARE(machine.start().passportCode(), first);
}

void TestStoreSync::thePassportCodeStaysPrivate_data()
{
    // The moment at which the permissions are checked: after a first start, after a sync stored a
    // new code, or after starting on a settings file left readable by others.
    QTest::addColumn<QString>("moment");

    QTest::newRow("first start") << u"first start"_s;
    QTest::newRow("sync with a new code") << u"sync"_s;
    QTest::newRow("file an earlier version left open") << u"old file"_s;
}

// The code is the whole secret of a vault: its settings file is the user's alone, and so is
// the folder its writes go through, whatever the umask and whatever was there before.
void TestStoreSync::thePassportCodeStaysPrivate()
{
    QFETCH(QString, moment);
    // A umask of 022 lets newly made files come out readable by group and others unless the store
    // sets modes itself; the scope guard puts the process's mask back even on an early return.
    const mode_t usualMask = ::umask(022);
    const auto restoreMask = qScopeGuard([usualMask] { ::umask(usualMask); });

    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server);
    // A folder that does not exist yet, except in the "old file" row, so the store has to create
    // it.
    const QString folder = machine.dir.path() + u"/config/Pinlark"_s;
    machine.settingsFile = folder + u"/Pinlark.conf"_s;
    // Loosens the folder to 0755 and the file to 0644, what a umask of 022 gives, to show the
    // store tightens permissions that already exist and not only those it creates.
    const auto openUp = [&] {
        QVERIFY(QFile::setPermissions(
            folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                        QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        QVERIFY(QFile::setPermissions(machine.settingsFile, QFile::ReadOwner | QFile::WriteOwner |
                                                                QFile::ReadGroup |
                                                                QFile::ReadOther));
    };
    // The settings file exists, readable by all and holding `code`, before any store starts.
    if (moment == u"old file"_s) {
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(writeBytes(machine.settingsFile,
                           "[General]\npinlark_passport_code=" + code.toUtf8() + "\n"));
        openUp();
    }

    PinlarkStore &store = machine.start();
    // The store has already written its settings; they are loosened, and a sync with `code` must
    // both store the code and tighten them again.
    if (moment == u"sync"_s) {
        openUp();
        store.syncWithVault(code, {});
        QVERIFY(waitForIdle(store));
    }
    // A failed QVERIFY inside openUp returns only from the lambda, so failures are checked here
    // before the modes are compared.
    if (QTest::currentTestFailed())
        return;

    // Owner-only access: 0700 lets only the owner list and enter the folder, 0600 lets only the
    // owner read and write the file.
    QCOMPARE(StoreTest::modeOf(folder), 0700);
    QCOMPARE(StoreTest::modeOf(machine.settingsFile), 0600);
    // After a first start the stored code is a generated one, not `code`.
    if (moment != u"first start"_s)
        QCOMPARE(machine.storedCode(), code);
}

void TestStoreSync::aStoredCodeIsShownAsStored()
{
    Machine machine(nullptr);
    // Blanks and lower case: the store shows and keeps the stored text unchanged at start;
    // normalising to "PLK-7KQ2MX" happens only when a sync is asked for.
    QSettings(machine.settingsFile, QSettings::IniFormat)
        .setValue(u"pinlark_passport_code"_s, u" plk-7kq2mx "_s);
    QCOMPARE(machine.start().passportCode(), u" plk-7kq2mx "_s);
    QCOMPARE(machine.storedCode(), u" plk-7kq2mx "_s);
}

void TestStoreSync::anInvalidCodeChangesNothing_data()
{
    // The code in the settings file before start, and the one passed to syncWithVault.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::newRow("punctuation") << u"PLK-AAAAAA"_s << u"!!!"_s;
    QTest::newRow("empty") << u"PLK-AAAAAA"_s << QString();
    // Blanks are a stored code, shown as they are, but not a code one can sync with.
    QTest::newRow("stored blanks") << u"   "_s << u"   "_s;
}

// The completion answers false synchronously, before syncWithVault returns: no aboutToChange, no
// status line, no syncing, and neither the stored code nor the notes file changes. In the "stored
// blanks" row the stored code is kept although it is not valid either.
void TestStoreSync::anInvalidCodeChangesNothing()
{
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    Machine machine(nullptr, twoCards());
    QSettings(machine.settingsFile, QSettings::IniFormat)
        .setValue(u"pinlark_passport_code"_s, stored);
    PinlarkStore &store = machine.start();
    const QByteArray before = readBytes(machine.notesPath());
    QSignalSpy changes(&store, &PinlarkStore::aboutToChange);

    Completions completions;
    store.syncWithVault(typed, completions.record());
    // Answered before the call returned.
    QCOMPARE(completions.answers,
             (QList<std::pair<bool, QString>>{{false, u"Please enter a valid passport code"_s}}));
    QCOMPARE(changes.count(), 0);
    QVERIFY(!store.isSyncing());
    QVERIFY(!store.syncStatusMessage());
    QCOMPARE(store.passportCode(), stored);
    QCOMPARE(machine.storedCode(), stored);
    QCOMPARE(readBytes(machine.notesPath()), before);
}

void TestStoreSync::syncWithAnEmptyVaultPushesTheLocalStack()
{
    // The vault starts empty, so the sync pushes the one local card and keeps it as it was.
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, {card(u"only"_s, u"one card"_s)});
    PinlarkStore &store = machine.start();
    // Removed after the store loaded it, so only the sync's own write can bring the notes file
    // back; the later comparison with cards() proves that write.
    QVERIFY(QFile::remove(machine.notesPath()));
    QSignalSpy syncing(&store, &PinlarkStore::isSyncingChanged);

    Completions completions;
    store.syncWithVault(u"  plk-7kq2mx\t"_s, completions.record());
    // Normalised and remembered before anything is sent; the work goes on elsewhere.
    QCOMPARE(store.passportCode(), code);
    QCOMPARE(machine.storedCode(), code);
    QVERIFY(store.isSyncing());
    QCOMPARE(store.syncStatusMessage(), std::optional(u"Syncing with Vault\u2026"_s));
    QVERIFY(completions.answers.isEmpty());

    QVERIFY(waitForIdle(store));
    QCOMPARE(completions.answers,
             (QList<std::pair<bool, QString>>{{true, u"Synced 1 cards with Vault!"_s}}));
    // The status line drops "with Vault" from the completion's message.
    QCOMPARE(store.syncStatusMessage(), std::optional(u"Synced 1 cards!"_s));
    // "Glass" is the sound of a hand sync that succeeded; a failed one plays nothing.
    QCOMPARE(machine.sounds.played, QStringList{u"Glass"_s});
    // Two changes: on when the sync started and off when it ended.
    QCOMPARE(syncing.count(), 2);
    QCOMPARE(store.cards(), (QList<NoteCard>{card(u"only"_s, u"one card"_s)}));
    // Written at once, not after the debounce.
    QVERIFY(!store.hasPendingSave());
    QCOMPARE(NoteJSON::decodeCards(readBytes(machine.notesPath())).value(), store.cards());
    QVERIFY(server.storedBody(vaultPath()));
}

void TestStoreSync::aFailedSyncLeavesCardsAndFileAlone_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("timeoutMs");

    // A real two-card payload with one character flipped near the middle, so it still decodes as a
    // POST body but its ciphertext no longer opens under `code`.
    QByteArray altered;
    {
        auto payload = PinlarkVaultSync::encrypt(twoCards(), code);
        altered = PinlarkVaultSync::detail::encodePostBody(payload.value());
        // A base64 letter or digit, never the backslash of an escaped "/": that would spoil
        // the base64 text rather than the ciphertext.
        qsizetype middle = altered.size() / 2;
        while (!QChar::isLetterOrNumber(char32_t(uchar(altered.at(middle)))))
            ++middle;
        // A different letter in every case: "A" becomes "B" and anything else becomes "A".
        altered[middle] = altered.at(middle) == 'A' ? 'B' : 'A';
    }
    const int normal = 10'000;
    // Each list is what the server answers, in order; the push rows answer the pull with 404 and
    // then fail the push.
    QTest::newRow("pull 500") << QList{Answer::json(500, {})} << u"Vault pull HTTP 500"_s << normal;
    QTest::newRow("pull 403") << QList{Answer::json(403, {})} << u"Vault pull HTTP 403"_s << normal;
    QTest::newRow("data empty") << QList{Answer::json(200, R"({"data":""})")}
                                << u"Corrupted vault payload"_s << normal;
    QTest::newRow("not JSON") << QList{Answer::json(200, "<html>")}
                              << u"The Vault's answer could not be read"_s << normal;
    QTest::newRow("altered payload") << QList{Answer::json(200, altered)}
                                     << u"The Vault payload could not be opened"_s << normal;
    QTest::newRow("push 413") << QList{Answer::json(404, {}), Answer::json(413, {})}
                              << u"Vault push failed"_s << normal;
    QTest::newRow("push 500") << QList{Answer::json(404, {}), Answer::json(500, {})}
                              << u"Vault push failed"_s << normal;
    // The hang meets a 500 ms timeout, and the message reports it in seconds: 500 ms gives "0.5
    // seconds".
    QTest::newRow("silent vault") << QList{Answer::hang()}
                                  << u"The Vault did not answer within 0.5 seconds"_s << 500;
}

void TestStoreSync::aFailedSyncLeavesCardsAndFileAlone()
{
    QFETCH(QList<Answer>, answers);
    QFETCH(QString, message);
    QFETCH(int, timeoutMs);

    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    server.setVaultBehaviour(false);
    for (const Answer &answer : answers)
        server.enqueue(answer);
    Machine machine(&server, twoCards());
    // The normal rows keep ten seconds; only the silent vault needs a short timeout so its row
    // ends quickly.
    machine.vault.timeoutMs = timeoutMs;
    PinlarkStore &store = machine.start();
    // Moved off 0 so the later check shows a failed sync leaves the selection where it was.
    store.setActiveIndex(1);
    const QByteArray before = readBytes(machine.notesPath());

    Completions completions;
    store.syncWithVault(code, completions.record());
    QVERIFY(waitForIdle(store));

    QCOMPARE(completions.answers.size(), 1);
    QCOMPARE(completions.answers.first().first, false);
    // startsWith, because the store may add detail after the message a row names.
    QVERIFY2(completions.answers.first().second.startsWith(message),
             qPrintable(completions.answers.first().second));
    // The status line is "Sync error: " followed by exactly the completion's message.
    QCOMPARE(store.syncStatusMessage(),
             std::optional(u"Sync error: "_s + completions.answers.first().second));
    QCOMPARE(store.cards(), twoCards());
    QCOMPARE(store.activeIndex(), 1);
    // No save is waiting, and the notes file is byte for byte what it was before the sync.
    QVERIFY(!store.hasPendingSave());
    QCOMPARE(readBytes(machine.notesPath()), before);
    QVERIFY(machine.sounds.played.isEmpty());
    // The code that failed is still the remembered one.
    QCOMPARE(machine.storedCode(), code);
}

void TestStoreSync::twoMachinesWithOneCodeConverge()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    // Both machines hold "shared", the laptop's text with time 100 and the desktop's with 300,
    // plus one card of their own.
    Machine laptop(&server, {card(u"shared"_s, u"old text"_s, 100.0),
                             card(u"laptop"_s, u"from the laptop"_s, 150.0)});
    Machine desktop(&server, {card(u"shared"_s, u"newer text"_s, 300.0),
                              card(u"desktop"_s, u"from the desktop"_s, 120.0, true)});
    PinlarkStore &first = laptop.start();
    PinlarkStore &second = desktop.start();

    // Laptop, desktop, laptop: the first sync pushes, the second merges with the laptop's push and
    // pushes the result, the third brings that result back to the laptop.
    for (PinlarkStore *store : {&first, &second, &first}) {
        store->syncWithVault(u"plk-7kq2mx"_s, {});
        QVERIFY(waitForIdle(*store));
        QVERIFY2(store->syncStatusMessage()->startsWith(u"Synced "_s),
                 qPrintable(*store->syncStatusMessage()));
    }

    const QList<NoteCard> expected = {card(u"desktop"_s, u"from the desktop"_s, 120.0, true),
                                      card(u"shared"_s, u"newer text"_s, 300.0),
                                      card(u"laptop"_s, u"from the laptop"_s, 150.0)};
    // Neither machine had synced "shared" before, so neither can tell which text replaced
    // the other: the later one stays the card and the other is kept as a conflict copy.
    QCOMPARE(first.cards(), second.cards());
    // Three merged cards plus one conflict copy; the copy comes last and holds the laptop's old
    // text after a newline.
    QCOMPARE(first.cards().size(), 4);
    QCOMPARE(first.cards().first(3), expected);
    QVERIFY(first.cards().last().content.startsWith(u"#conflict "_s));
    QVERIFY(first.cards().last().content.endsWith(u"\nold text"_s));
    QCOMPARE(first.syncStatusMessage(), std::optional(u"Synced 4 cards!"_s));
    // Both notes files hold the merged stack, not just the stores in memory.
    QCOMPARE(NoteJSON::decodeCards(readBytes(laptop.notesPath())).value(), first.cards());
    QCOMPARE(NoteJSON::decodeCards(readBytes(desktop.notesPath())).value(), first.cards());
}

void TestStoreSync::editsMadeDuringASyncAreKept()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    PinlarkStore &store = machine.start();
    // The first sync gives the machine a base for both cards before the vault is changed behind
    // it.
    store.syncWithVault(code, {});
    QVERIFY(waitForIdle(store));

    // Another machine edits "b" and syncs; this one types into "a" while its next sync runs.
    const QList<NoteCard> remote = {card(u"a"_s, u"first #work"_s, 200.0),
                                    card(u"b"_s, u"second, edited elsewhere"_s, 400.0)};
    server.setStoredBody(vaultPath(), PinlarkVaultSync::detail::encodePostBody(
                                          PinlarkVaultSync::encrypt(remote, code).value()));
    // The scripted pull returns the planted body after 300 ms, a window in which the typing below
    // lands mid-sync.
    Answer slowPull = Answer::json(200, *server.storedBody(vaultPath()));
    slowPull.delayMs = 300;
    server.enqueue(slowPull);
    // Counted before the sync so the wait below targets this sync's pull and not an earlier
    // request.
    const int requestsBefore = int(server.requests().size());
    store.setActiveIndex(0);
    store.syncWithVault(code, {});
    QVERIFY(server.waitForRequestCount(requestsBefore + 1, syncWaitMs));
    // Typed while the pull is in flight; the merge must keep it over the vault's older text of
    // "a".
    store.updateCurrentCard(u"typed while syncing"_s);
    QVERIFY(waitForIdle(store));

    QCOMPARE(store.syncStatusMessage(), std::optional(u"Synced 2 cards!"_s));
    QCOMPARE(store.cards().size(), 2);
    const auto find = [&](const QString &id) {
        return *std::find_if(store.cards().cbegin(), store.cards().cend(),
                             [&](const NoteCard &each) { return each.id == id; });
    };
    QCOMPARE(find(u"a"_s).content, u"typed while syncing"_s);
    QCOMPARE(find(u"b"_s).content, u"second, edited elsewhere"_s);
    // The file holds the combined result: the local edit of "a" and the remote edit of "b".
    QCOMPARE(NoteJSON::decodeCards(readBytes(machine.notesPath())).value(), store.cards());
}

void TestStoreSync::aSecondSyncWhileOneRuns()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    // The first sync's pull waits 400 ms and then finds no vault, so the second call arrives while
    // the first is running.
    Answer slowPull = Answer::json(404, {});
    slowPull.delayMs = 400;
    server.enqueue(slowPull);

    Machine machine(&server, twoCards());
    PinlarkStore &store = machine.start();
    QList<bool> syncingStates;
    connect(&store, &PinlarkStore::isSyncingChanged, this,
            [&](bool syncing) { syncingStates.append(syncing); });

    Completions completions;
    store.syncWithVault(code, completions.record());
    store.syncWithVault(code, completions.record());
    QVERIFY(QTest::qWaitFor([&] { return completions.answers.size() == 2; }, syncWaitMs));
    // Lets any signal still queued arrive before isSyncingChanged values are counted.
    QTest::qWait(50);

    // Each answered once, both succeeded, and the store read as syncing until the last one
    // ended.
    QCOMPARE(completions.answers.size(), 2);
    for (const auto &[success, message] : completions.answers)
        QVERIFY2(success, qPrintable(message));
    QVERIFY(!store.isSyncing());
    QCOMPARE(syncingStates.last(), false);
    // The store reported not syncing exactly once, after both calls had ended, not between them.
    QCOMPARE(syncingStates.count(false), 1);
    QCOMPARE(store.cards(), twoCards());
    QCOMPARE(store.syncStatusMessage(), std::optional(u"Synced 2 cards!"_s));
}

// Closing the card saves, changed or not. During a sync that save can reach the writer after
// the sync's outcome was written, with the stack from before the outcome; the outcome must
// still be what stays on disk, or the next sync would read its cards as deleted here.
void TestStoreSync::aSaveDuringASyncNeverLeavesAnOlderStackOnDisk()
{
    Machine machine(nullptr, twoCards());
    // No server: the client stands in for the network and returns the local stack plus one card,
    // "c", as if another machine had added it.
    machine.client = [](const PinlarkVaultSync::VaultStack &local, const auto &, const QString &,
                        const QString &, const PinlarkVaultSync::Cancellation *) {
        PinlarkVaultSync::SyncedStack synced;
        synced.stack = local;
        synced.stack.cards.append(card(u"c"_s, u"from the other machine"_s, 300.0));
        return Result<PinlarkVaultSync::SyncedStack, SyncError>(synced);
    };
    PinlarkStore &store = machine.start();
    store.syncWithVault(code, {});
    // The outcome is on disk before the GUI thread hears of it: the event loop does not run.
    QDeadlineTimer deadline(syncWaitMs);
    // The busy loop with msleep never runs the event loop, so the store still shows the two cards
    // while the outcome is already on disk.
    while (!readBytes(machine.notesPath()).contains("from the other machine") &&
           !deadline.hasExpired())
        QThread::msleep(2);
    QCOMPARE(store.cards(), twoCards());
    // Queues a save of the older two-card stack after the outcome's write; the checks below
    // require the three-card outcome to stay on disk.
    store.saveNotesImmediately();

    QVERIFY(waitForIdle(store));
    QCOMPARE(store.cards().size(), 3);
    QCOMPARE(NoteJSON::decodeCards(readBytes(machine.notesPath())).value(), store.cards());
}

void TestStoreSync::destroyingTheStoreStopsARunningSync()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    // The pull never answers, and the ten-minute timeout keeps the sync waiting far longer than
    // the test would allow.
    server.enqueue(Answer::hang());
    Machine machine(&server, twoCards());
    machine.vault.timeoutMs = 600'000;
    PinlarkStore &store = machine.start();
    const QByteArray before = readBytes(machine.notesPath());

    Completions completions;
    store.syncWithVault(code, completions.record());
    // The request has reached the server, so the sync is really in flight when the store goes.
    QVERIFY(server.waitForRequestCount(1, syncWaitMs));
    // Returns although the Vault would keep it waiting for ten minutes.
    machine.store.reset();
    // Delivers anything the stopped sync had queued: the completion still receives nothing and the
    // notes file is unchanged.
    QCoreApplication::processEvents();
    QVERIFY(completions.answers.isEmpty());
    QCOMPARE(readBytes(machine.notesPath()), before);
}

void TestStoreSync::aDeletionReachesTheOtherMachine_data()
{
    QTest::addColumn<bool>("editedElsewhere"); // on the desktop, before it saw the deletion
    QTest::addColumn<QStringList>("ids");      // what both machines keep
    QTest::newRow("not edited elsewhere") << false << QStringList{u"b"_s};
    QTest::newRow("edited elsewhere") << true << QStringList{u"a"_s, u"b"_s};
}

void TestStoreSync::aDeletionReachesTheOtherMachine()
{
    QFETCH(bool, editedElsewhere);
    QFETCH(QStringList, ids);

    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine laptop(&server, twoCards());
    Machine desktop(&server, twoCards());
    // Recent real seconds, so the deletions made below are young enough for the merge to keep.
    laptop.now = desktop.now = recentSecond();
    PinlarkStore &first = laptop.start();
    PinlarkStore &second = desktop.start();
    // Both machines sync before any change, so each holds a base for "a" and "b".
    QVERIFY(syncedByHand(first));
    QVERIFY(syncedByHand(second));

    if (editedElsewhere) {
        // The desktop's edit of "a", at +10 seconds, is later than the laptop's deletion at +5; in
        // this row the edited card outlives the deletion.
        desktop.now += 10;
        edit(second, u"a"_s, u"edited on the desktop"_s);
    }
    laptop.now += 5;
    first.setActiveIndex(0);
    QCOMPARE(first.currentCard()->id, u"a"_s);
    first.deleteCurrentCard();

    // Both sync, then both again: what is gone stays gone.
    for (PinlarkStore *store : {&first, &second, &first, &second})
        QVERIFY(syncedByHand(*store));
    QCOMPARE(idsOf(first.cards()), ids);
    QCOMPARE(second.cards(), first.cards());
    // The vault holds the same ids as both machines.
    QCOMPARE(idsOf(vaultCards(server)), ids);
    if (editedElsewhere)
        QCOMPARE(textOf(first.cards(), u"a"_s), u"edited on the desktop"_s);
    QCOMPARE(NoteJSON::decodeCards(readBytes(desktop.notesPath())).value(), second.cards());
}

void TestStoreSync::anUndoneDeleteStaysOnEveryMachine_data()
{
    QTest::addColumn<bool>("deletionLeft"); // a sync carried the deletion before the undo
    QTest::newRow("undone before any sync") << false;
    QTest::newRow("undone after the other machine deleted it too") << true;
}

void TestStoreSync::anUndoneDeleteStaysOnEveryMachine()
{
    QFETCH(bool, deletionLeft);

    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine laptop(&server, twoCards());
    Machine desktop(&server, twoCards());
    laptop.now = desktop.now = recentSecond();
    PinlarkStore &first = laptop.start();
    PinlarkStore &second = desktop.start();
    QVERIFY(syncedByHand(first));
    QVERIFY(syncedByHand(second));

    // The card is deleted at +5 seconds; in the second row both machines sync that deletion before
    // the undo.
    laptop.now += 5;
    first.setActiveIndex(0);
    const NoteCard deleted = *first.currentCard();
    first.deleteCurrentCard();
    if (deletionLeft) {
        QVERIFY(syncedByHand(first));
        QVERIFY(syncedByHand(second));
        QCOMPARE(idsOf(second.cards()), QStringList{u"b"_s});
    }
    laptop.now += 2;
    // Undone at +7 seconds on the laptop's clock.
    QVERIFY(first.undoDelete());
    // Where the deletion may be in the vault, the card comes back as an edit of now, which
    // wins over it; otherwise exactly as it was.
    NoteCard expected = deleted;
    // Once the deletion has left the machine, the restored card takes updatedAt = laptop.now, +7,
    // so it is newer than the deletion at +5.
    if (deletionLeft)
        expected.updatedAt = Timestamp{laptop.now};
    QCOMPARE(first.cards().first(), expected);

    for (PinlarkStore *store : {&first, &second, &first, &second})
        QVERIFY(syncedByHand(*store));
    QCOMPARE(idsOf(first.cards()), (QStringList{u"a"_s, u"b"_s}));
    QCOMPARE(second.cards(), first.cards());
    QCOMPARE(textOf(second.cards(), u"a"_s), deleted.content);
    // The undo gives back the same card everywhere, with no conflict copy.
    QVERIFY(conflictCopiesIn(second.cards()).isEmpty());
}

// Also on a machine that never syncs: its deletions do not pile up.
void TestStoreSync::deletionsAreForgottenAfterNinetyDays()
{
    Machine machine(nullptr, {card(u"a"_s, u"one"_s, 10.0), card(u"b"_s, u"two"_s, 20.0),
                              card(u"c"_s, u"three"_s, 30.0)});
    // The first deletion is made at 1000 seconds; the clock then moves 91 days, past the
    // ninety-day limit, before the second.
    machine.now = 1000.0;
    PinlarkStore &store = machine.start();
    store.setActiveIndex(0);
    store.deleteCurrentCard();
    machine.now += 91 * 86'400.0;
    store.setActiveIndex(0);
    const QString second = store.currentCard()->id;
    store.deleteCurrentCard();

    // Only the second deletion is still held; the first was dropped although this machine never
    // syncs.
    QCOMPARE(store.syncState().deletions.size(), 1);
    QCOMPARE(store.syncState().deletions.first().id, second);
    // And the file says so too.
    store.waitForSaves();
    // After waitForSaves the state file read from disk holds the same deletions as the store.
    QCOMPARE(SyncStateFile(machine.folder).load().deletions, store.syncState().deletions);
}

void TestStoreSync::editsOnBothMachinesKeepBothTexts()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine laptop(&server, twoCards());
    Machine desktop(&server, twoCards());
    PinlarkStore &first = laptop.start();
    PinlarkStore &second = desktop.start();
    QVERIFY(syncedByHand(first));
    QVERIFY(syncedByHand(second));

    // The laptop edits at +10 seconds, the desktop at +20, so the desktop's text is the later
    // edit.
    laptop.now += 10;
    edit(first, u"a"_s, u"from the laptop"_s);
    desktop.now += 20;
    edit(second, u"a"_s, u"from the desktop, later"_s);

    // Laptop, desktop, laptop again, so each machine has seen the other's edit and the merged
    // result.
    for (PinlarkStore *store : {&first, &second, &first}) {
        QVERIFY(syncedByHand(*store));
    }
    // The later edit stays the card, the other is one copy, the same on both machines; and
    // another round makes no second one.
    for (PinlarkStore *store : {&second, &first}) {
        QCOMPARE(store->cards().size(), 3);
        QCOMPARE(textOf(store->cards(), u"a"_s), u"from the desktop, later"_s);
        const QList<NoteCard> copies = conflictCopiesIn(store->cards());
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().content.endsWith(u"\nfrom the laptop"_s),
                 qPrintable(copies.first().content));
        // Syncing again inside the loop: when first is checked after second's extra sync, still
        // only one copy shows the round made no second one.
        QVERIFY(syncedByHand(*store));
    }
    QCOMPARE(second.cards(), first.cards());
    QCOMPARE(first.cards().size(), 3);
}

void TestStoreSync::anEditSyncsByItself()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    machine.schedule = quickSchedule();
    PinlarkStore &store = machine.start();
    // Automatic sync stays off until a hand sync with this machine's code has succeeded.
    QVERIFY(!store.autoSyncActive());
    QVERIFY(syncedByHand(store));
    QVERIFY(store.autoSyncActive());
    const qsizetype posts = countOf(server, "POST");

    edit(store, u"b"_s, u"typed, then left alone"_s);
    // Waits for a push beyond those of the hand sync; nothing but the settle timer could have
    // started it.
    QTRY_VERIFY_WITH_TIMEOUT(countOf(server, "POST") > posts, syncWaitMs);
    QVERIFY(waitForIdle(store));
    QCOMPARE(textOf(vaultCards(server), u"b"_s), u"typed, then left alone"_s);
    QCOMPARE(store.syncStatusMessage(), std::optional(u"Synced 2 cards!"_s));
    // The sound was the sync asked for; the automatic one is silent.
    QCOMPARE(machine.sounds.played, QStringList{u"Glass"_s});
}

void TestStoreSync::aDeleteSyncsOnlyOnceItCannotBeUndone_data()
{
    QTest::addColumn<bool>("undone");
    QTest::newRow("left alone") << false;
    QTest::newRow("undone") << true;
}

// The automatic sync waits while a delete can be taken back, so a delete undone at once
// never leaves the machine.
void TestStoreSync::aDeleteSyncsOnlyOnceItCannotBeUndone()
{
    QFETCH(bool, undone);

    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    machine.now = recentSecond();
    machine.schedule = quickSchedule();
    machine.undoDeleteMs = 1500; // well past the settle time of 50 ms, on a slow machine too
    PinlarkStore &store = machine.start();
    QVERIFY(syncedByHand(store));
    const qsizetype posts = countOf(server, "POST");

    bool syncedWhileUndoable = false;
    connect(&store, &PinlarkStore::isSyncingChanged, this,
            [&] { syncedWhileUndoable = syncedWhileUndoable || store.canUndoDelete(); });
    store.setActiveIndex(0);
    const NoteCard deleted = *store.currentCard();
    store.deleteCurrentCard();
    if (undone) {
        // 150 ms is three settle times of 50 ms, yet within the undo window of 1500 ms: a sync
        // after the settle time alone would have shown up here.
        QTest::qWait(150);
        QVERIFY(store.undoDelete());
    } else {
        // Waits out the undo window, after which the delete can no longer be undone.
        QTRY_VERIFY_WITH_TIMEOUT(!store.canUndoDelete(), syncWaitMs);
    }
    // Both rows wait for a push, so the undone row also syncs, only after the undo.
    QTRY_VERIFY_WITH_TIMEOUT(countOf(server, "POST") > posts, syncWaitMs);
    QVERIFY(waitForIdle(store));
    QVERIFY(!syncedWhileUndoable);
    if (undone) {
        // The undone delete never left the machine, so the vault still holds both cards.
        QCOMPARE(vaultCards(server).size(), 2);
        QCOMPARE(store.cards().first(), deleted); // never left, so not even its time changed
    } else {
        QCOMPARE(idsOf(vaultCards(server)), QStringList{u"b"_s});
    }
}

void TestStoreSync::noAutomaticSync_data()
{
    QTest::addColumn<QString>("why");
    QTest::newRow("turned off") << u"off"_s;
    QTest::newRow("never synced on this machine") << u"never"_s;
    QTest::newRow("another code since") << u"code"_s;
}

void TestStoreSync::noAutomaticSync()
{
    QFETCH(QString, why);
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    machine.schedule = quickSchedule();
    PinlarkStore &store = machine.start();
    // The "never" row has no hand sync at all; the others sync once so automatic sync would
    // otherwise be active.
    if (why != u"never"_s)
        QVERIFY(syncedByHand(store));
    if (why == u"off"_s)
        store.setSyncAutomatically(false);
    // A code other than the one last synced with stops automatic syncing.
    if (why == u"code"_s)
        store.setPassportCode(u"PLK-AAAAAA"_s);
    const qsizetype requests = server.requests().size();

    edit(store, u"b"_s, u"typed"_s);
    // Far past the longest settle time: a sync would have started by now.
    QTest::qWait(5 * machine.schedule.longestSettleMs);
    // With longestSettleMs at 200 the wait is 1000 ms, and no request reached the server.
    QCOMPARE(server.requests().size(), requests);
    QVERIFY(!store.isSyncing());
    QVERIFY(!store.autoSyncActive());
}

void TestStoreSync::failedAutomaticSyncsWaitLongerEachTime()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    machine.schedule = quickSchedule();
    PinlarkStore &store = machine.start();
    QVERIFY(syncedByHand(store));
    // From here every request gets HTTP 500, so each automatic attempt fails at its pull.
    server.setStandingAnswer(Answer::json(500, {}));
    const qsizetype before = server.requests().size();

    edit(store, u"b"_s, u"typed"_s);
    // When each attempt reached the Vault, to the nearest poll.
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    QVERIFY(QTest::qWaitFor(
        [&] {
            // Each newly seen request gets the elapsed time of this poll, so arrival times are
            // known to the nearest poll.
            while (arrivals.size() < server.requests().size() - before)
                arrivals.append(clock.elapsed());
            return arrivals.size() >= 4;
        },
        syncWaitMs));
    // Waits doubling from firstRetryMs give gaps near 150, 300 and 600 ms plus each attempt's own
    // time, so thirdGap minus firstGap comes to about 450 ms and the check asks for more than 150.
    const qint64 firstGap = arrivals.at(1) - arrivals.at(0);
    const qint64 thirdGap = arrivals.at(3) - arrivals.at(2);
    // Each retry waits twice as long as the one before: the third gap is three first waits
    // longer than the first, whatever each attempt itself takes.
    QVERIFY2(thirdGap - firstGap > machine.schedule.firstRetryMs,
             qPrintable(u"gaps of %1 and %2 ms"_s.arg(firstGap).arg(thirdGap)));
    for (const auto &request : server.requests().mid(before))
        QCOMPARE(request.method, QByteArray("GET"));
    QTRY_COMPARE_WITH_TIMEOUT(store.syncStatusMessage(),
                              std::optional(u"Sync error: Vault pull HTTP 500"_s), syncWaitMs);
    // Only the hand sync's sound: the failing automatic syncs play nothing.
    QCOMPARE(machine.sounds.played, QStringList{u"Glass"_s});
}

void TestStoreSync::syncBeforeQuitWaitsAtMostQuitWait()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    machine.schedule = quickSchedule();
    // Only the quit syncs the edit, and that sync never ends.
    machine.schedule.settleMs = machine.schedule.longestSettleMs = 600'000;
    machine.vault.timeoutMs = 600'000;
    PinlarkStore &store = machine.start();
    QVERIFY(syncedByHand(store));
    server.setStandingAnswer(Answer::hang());
    const qsizetype before = server.requests().size();

    edit(store, u"b"_s, u"typed just before quitting"_s);
    int finished = 0;
    // The callback must run within quitWaitMs of 200 ms although the sync hangs; the store is
    // still syncing when it does.
    store.syncBeforeQuit([&] { ++finished; });
    QTRY_COMPARE_WITH_TIMEOUT(finished, 1, syncWaitMs);
    QVERIFY(server.requests().size() > before);
    QVERIFY(store.isSyncing());
    // The edit reached the notes file regardless of the hung sync.
    store.waitForSaves();
    QCOMPARE(textOf(NoteJSON::decodeCards(readBytes(machine.notesPath())).value(), u"b"_s),
             u"typed just before quitting"_s);
    // After twice the quit wait the callback still ran once: a later end of the sync does not call
    // it again.
    QTest::qWait(2 * machine.schedule.quitWaitMs);
    QCOMPARE(finished, 1);
}

void TestStoreSync::syncBeforeQuitWithNothingChangedAsksNothing()
{
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    machine.schedule = quickSchedule();
    PinlarkStore &store = machine.start();
    QVERIFY(syncedByHand(store));
    const qsizetype before = server.requests().size();

    int finished = 0;
    store.syncBeforeQuit([&] { ++finished; });
    // Called synchronously, since nothing changed since the hand sync, and no request is sent.
    QCOMPARE(finished, 1);
    QVERIFY(!store.isSyncing());
    QCOMPARE(server.requests().size(), before);
}

void TestStoreSync::theSyncStateIsPrivate()
{
    // Under a umask of 022 a file not given its own mode would be readable by others; the guard
    // restores the mask on return.
    const mode_t usualMask = ::umask(022);
    const auto restoreMask = qScopeGuard([usualMask] { ::umask(usualMask); });
    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    PinlarkStore &store = machine.start();
    QVERIFY(syncedByHand(store));
    QCOMPARE(StoreTest::modeOf(machine.syncStatePath()), 0600);

    // Written again, by the writer, for a deletion.
    const QByteArray synced = readBytes(machine.syncStatePath());
    // A deletion rewrites the sync state through the writer; QCOMPARE_NE below shows it really was
    // rewritten before the mode is checked again.
    store.deleteCurrentCard();
    store.waitForSaves();
    QCOMPARE_NE(readBytes(machine.syncStatePath()), synced);
    QCOMPARE(StoreTest::modeOf(machine.syncStatePath()), 0600);
}

void TestStoreSync::anUnreadableSyncStateMeansNoBase_data()
{
    QTest::addColumn<QByteArray>("state"); // empty: left as the sync wrote it
    QTest::addColumn<int>("copies");
    // "as written" keeps the file the sync left; the other rows overwrite it, so the store
    // complains once and a conflict copy appears.
    QTest::newRow("as written") << QByteArray() << 0;
    QTest::newRow("not JSON") << QByteArray(R"({"version":1,"vault")") << 1;
    QTest::newRow("another format") << QByteArray(R"({"version":2})") << 1;
}

// The vault's copy of "a" changed elsewhere after this machine synced it. With its base the
// machine knows it did not edit "a" itself; without one it cannot tell and keeps both texts.
void TestStoreSync::anUnreadableSyncStateMeansNoBase()
{
    QFETCH(QByteArray, state);
    QFETCH(int, copies);

    ScriptedVaultServer server;
    QVERIFY2(server.isListening(), qPrintable(server.errorString()));
    Machine machine(&server, twoCards());
    QVERIFY(syncedByHand(machine.start()));
    // Planted after the hand sync: the vault's "a" now holds a newer text, time 300, than the
    // machine synced.
    server.setStoredBody(vaultPath(), vaultBodyHolding({card(u"a"_s, u"edited elsewhere"_s, 300.0),
                                                        card(u"b"_s, u"second"_s, 100.0)}));
    // The store is destroyed before the state file is overwritten, so the new store reads the
    // planted bytes at start.
    machine.store.reset();
    if (!state.isEmpty())
        QVERIFY(writeBytes(machine.syncStatePath(), state));

    PinlarkStore &store = machine.start();
    // A prefix, so the log line may go on after "is not readable".
    const QString complaint = u"Pinlark: error keeping the sync state: "_s +
                              machine.syncStatePath() + u" is not readable"_s;
    const bool complained =
        std::any_of(machine.log.cbegin(), machine.log.cend(),
                    [&](const QString &line) { return line.startsWith(complaint); });
    QCOMPARE(complained, copies > 0);
    // lastSyncAt is present only when the state file could be read.
    QCOMPARE(store.syncState().lastSyncAt.has_value(), copies == 0);

    QVERIFY(syncedByHand(store));
    // With a base the vault's edit of "a" simply wins; without one the local "first #work" is also
    // kept, as one conflict copy.
    QCOMPARE(store.cards().size(), 2 + copies);
    QCOMPARE(textOf(store.cards(), u"a"_s), u"edited elsewhere"_s);
    const QList<NoteCard> made = conflictCopiesIn(store.cards());
    QCOMPARE(made.size(), copies);
    if (copies > 0)
        QVERIFY(made.first().content.endsWith(u"\nfirst #work"_s));
}

QTEST_GUILESS_MAIN(TestStoreSync)
#include "tst_storesync.moc"
