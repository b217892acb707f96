/*
 * Checks that writeFileAtomically replaces a file whole through a ".tmp" neighbour, keeps files
 * and new folders private to their owner, and reports failure as an Error without harming what was
 * there. Each test works in its own temporary folder, drives the write with runTask and then
 * inspects content, mode bits and leftovers directly on disk. makePrivateDirectory is checked by
 * itself for the same folder modes.
 */
#include "common/atomic_file.h"
#include "common/error.h"
#include "support/files.h"
#include "support/run_task.h"
#include "support/unprivileged.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

using test::runTask;

using test::readAll;
using test::writePlain;

class AtomicFileTest : public ::testing::Test {
protected:
    QTemporaryDir _dir;
    QString path(const QString& name) const { return _dir.filePath(name); }
};

TEST_F(AtomicFileTest, CreatesMissingFoldersPrivateAndLeavesNoTemporaryFile) {
    const QString target = path(QStringLiteral("a/b/file.json"));
    runTask(writeFileAtomically(target, "one"));
    EXPECT_EQ(readAll(target), "one");
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".tmp")));
    for (const QString& dir : {path(QStringLiteral("a")), path(QStringLiteral("a/b"))}) {
        // Masking with 07777 strips the file type from st_mode but keeps the setuid, setgid and
        // sticky bits, so 0700 has to match exactly.
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir.toStdString();
    }
}

TEST_F(AtomicFileTest, ReplacesContentWholeIncludingAStaleTemporaryFile) {
    const QString target = path(QStringLiteral("file.json"));
    writePlain(target, "a much longer old content");
    // The leftover is longer than "new" on purpose: if it were opened without being truncated, its
    // tail would end up in the target after the rename.
    writePlain(target + QStringLiteral(".tmp"), "left over from a crash, longer than the new one");
    runTask(writeFileAtomically(target, "new"));
    EXPECT_EQ(readAll(target), "new");
    EXPECT_FALSE(QFileInfo::exists(target + QStringLiteral(".tmp")));
}

TEST_F(AtomicFileTest, ExistingFolderKeepsItsMode) {
    const QString sub = path(QStringLiteral("shared"));
    ASSERT_TRUE(QDir().mkdir(sub));
    ::chmod(QFile::encodeName(sub).constData(), 0755);
    // Only folders that the write itself creates become 0700. Tightening one that exists could
    // lock out others who use it.
    runTask(writeFileAtomically(sub + QStringLiteral("/f"), "x"));
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(sub).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(AtomicFileTest, PrivateDirectoryIsCreatedWithItsAncestorsAndAFileInTheWayFails) {
    const QString leaf = path(QStringLiteral("x/y"));
    makePrivateDirectory(leaf);
    makePrivateDirectory(leaf); // already there
    for (const QString& dir : {path(QStringLiteral("x")), leaf}) {
        struct stat st {};
        ASSERT_EQ(::stat(QFile::encodeName(dir).constData(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir.toStdString();
    }
    writePlain(path(QStringLiteral("file")), "x");
    // A regular file must raise an error both as the leaf and as an ancestor; mistaking it for an
    // existing folder would only move the failure to a later write.
    EXPECT_THROW(makePrivateDirectory(path(QStringLiteral("file"))), Error);
    EXPECT_THROW(makePrivateDirectory(path(QStringLiteral("file/sub"))), Error);
}

// Tests run as root, so permissions cannot make a write fail; these paths fail for anyone.
TEST_F(AtomicFileTest, FailureRaisesAndLeavesTheTargetIntact) {
    writePlain(path(QStringLiteral("plain")), "I am a file");
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("target-is-dir/child"))));
    struct Case {
        const char* name;
        QString target;
        QString intact; // a file whose content must survive
        QByteArray content;
    };
    // The first two rows fail because a path runs through a regular file, whose content must
    // survive. In the last a non-empty folder stands where the file should go; its intact field is
    // empty, so the content check is skipped and the child folder is checked after the loop.
    const Case cases[] = {
        {"parent is a regular file", path(QStringLiteral("plain/file.json")),
         path(QStringLiteral("plain")), "I am a file"},
        {"ancestor is a regular file", path(QStringLiteral("plain/deeper/file.json")),
         path(QStringLiteral("plain")), "I am a file"},
        {"target is a folder", path(QStringLiteral("target-is-dir")), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            runTask(writeFileAtomically(c.target, "new"));
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_FALSE(e.message().isEmpty());
            // The message has to name the target file, so the user can tell which save failed.
            EXPECT_TRUE(e.message().contains(QFileInfo(c.target).fileName())) << e.what();
        }
        if (!c.intact.isEmpty()) EXPECT_EQ(readAll(c.intact), c.content);
        EXPECT_FALSE(QFileInfo::exists(c.target + QStringLiteral(".tmp")));
    }
    EXPECT_TRUE(QFileInfo(path(QStringLiteral("target-is-dir/child"))).isDir());
}

// A failed stat gives 07777, which cannot equal the expected 0600, so a missing file fails the
// comparison instead of passing unnoticed.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}

// What the application writes is the user's alone (the ledger holds senders' numbers),
// whatever the umask, the replaced file's mode or a temporary file left by an older run.
TEST_F(AtomicFileTest, WrittenFileIsReadableByItsOwnerOnly) {
    // With a umask of 0 nothing is masked out, so 0600 can only come from the write itself. The
    // umask belongs to the whole process and is put back before the last checks.
    const mode_t umaskBefore = ::umask(0);
    const QString fresh = path(QStringLiteral("fresh.json"));
    runTask(writeFileAtomically(fresh, "new"));
    EXPECT_EQ(modeOf(fresh), 0600u);

    const QString replaced = path(QStringLiteral("replaced.json"));
    writePlain(replaced, "old");
    ::chmod(QFile::encodeName(replaced).constData(), 0644);
    // A rename carries the temporary file's mode to the target, so reusing this 0666 leftover
    // without resetting its mode would expose the new content.
    writePlain(replaced + QStringLiteral(".tmp"), "left by an older run");
    ::chmod(QFile::encodeName(replaced + QStringLiteral(".tmp")).constData(), 0666);
    runTask(writeFileAtomically(replaced, "new"));
    ::umask(umaskBefore);
    EXPECT_EQ(modeOf(replaced), 0600u);
    EXPECT_EQ(readAll(replaced), "new");
}

// The rename is kept only once the folder is flushed; when that cannot be done the save must
// not look done. A folder that its user may write but not read cannot be opened to flush it.
TEST_F(AtomicFileTest, FolderThatCannotBeFlushedFailsTheSave) {
    // Mode 0300 grants write and search but not read: the temporary file can be created and
    // renamed inside, yet opening the folder itself for reading is refused. The temporary parent
    // is opened to 0755 so that another user can reach this folder.
    const QString folder = path(QStringLiteral("write-only"));
    ASSERT_TRUE(QDir().mkdir(folder));
    ::chmod(QFile::encodeName(_dir.path()).constData(), 0755);
    // Run as root, the folder goes to the user the test then acts as.
    if (::geteuid() == 0)
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), test::unprivilegedId,
                          test::unprivilegedId),
                  0);
    ::chmod(QFile::encodeName(folder).constData(), 0300);
    // Must come after the chown and chmod calls, which need the original rights. Root would pass
    // over the permission bits, and the save would then succeed.
    const test::Unprivileged nobody;
    try {
        runTask(writeFileAtomically(folder + QStringLiteral("/file.json"), "new"));
        ADD_FAILURE() << "the save did not fail";
    } catch (const Error& e) {
        // The word tells this failure from an earlier one, such as being unable to create the
        // temporary file.
        EXPECT_TRUE(e.message().contains(QStringLiteral("flushed"))) << e.what();
    }
}

TEST_F(AtomicFileTest, EmptyContentGivesAnEmptyFile) {
    const QString target = path(QStringLiteral("empty"));
    writePlain(target, "old");
    // Empty content is a real value: the old text must go while the file stays.
    runTask(writeFileAtomically(target, QByteArray()));
    EXPECT_TRUE(QFileInfo::exists(target));
    EXPECT_EQ(readAll(target), QByteArray());
}

} // namespace
} // namespace quorvel
