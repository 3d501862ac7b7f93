// Command extraction from terminal echo: cleaning, prompts, splitting, carry.
#include "daemon/frame/ttycommand.h"
#include "testutil.h"

#include <QDir>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

QByteArray B(const char *s) { return QByteArray(s); }
QByteArray B(const char *s, int n) { return QByteArray(s, n); }

// ---- Cleaning ---------------------------------------------------------------

struct StripCase {
    const char *name;
    QByteArray in;
    QByteArray out;
};

TEST(TtyStripEscapes, Table)
{
    const QByteArray nul(1, '\0');
    const StripCase cases[] = {
        {"colour sequences", B("\x1b[01;32mls\x1b[0m") + nul, B("ls")},
        {"last byte is always lost", B("ls"), B("l")},
        {"one byte", B("x"), B("")},
        {"empty", B(""), B("")},
        {"charset and bare reset", B("abc\x1b(B\x1b[mdef") + nul, B("abcdef")},
        {"backspaces", B("abc\b\bx") + nul, B("ax")},
        {"leading backspace", B("\bab") + nul, B("ab")},
        {"more backspaces than text", B("a\b\b\bb") + nul, B("b")},
        {"ESC >", B("ab\x1b>cd") + nul, B("abcd")},
        {"BEL dropped", B("a\x07") + B("b") + nul, B("ab")},
        {"unknown final swallows", B("a\x1b[2Pbc mX") + nul, B("aX")},
        {"sequence then last byte", B("abc\x1b[K"), B("ab")},
        {"window title keeps its text", B("\x1b]0;root@srv:~\x07[root@srv ~]# ") + nul,
         B("]0;root@srv:~[root@srv ~]# ")},
        {"white down-pointing triangle", B("a\xe2\x96\xbd" "b") + nul, B("ab")},
        {"triangle at the very end", B("a\xe2\x96\xbd"), B("a")},
        {"CR LF kept", B("ls\r\r\n") + nul, B("ls\r\r\n")},
        {"ESC at the end is kept then lost", B("ab\x1b"), B("ab")},
        {"ESC ( without B", B("a\x1b(Cb") + nul, B("a(Cb")},
        {"UTF-8 kept", B("\xe4\xbd\xa0\xe5\xa5\xbd") + nul, B("\xe4\xbd\xa0\xe5\xa5\xbd")},
    };
    for (const StripCase &c : cases) {
        QByteArray data = c.in;
        TtyCommandExtractor::stripEscapes(data);
        EXPECT_EQ(data, c.out) << c.name;
    }
}

TEST(TtyStripEscapes, LongBackspaceRunsStayLinear)
{
    // Half a datagram of text followed by as many backspaces: every byte goes.
    QByteArray data(30000, 'a');
    data += QByteArray(30000, '\b');
    data += B("ok") + QByteArray(1, '\0');
    TtyCommandExtractor::stripEscapes(data);
    EXPECT_EQ(data, B("ok"));

    // Alternating text and backspaces.
    QByteArray alt;
    for (int i = 0; i < 30000; ++i)
        alt += B("x\b");
    alt += B("yz");
    TtyCommandExtractor::stripEscapes(alt);
    EXPECT_EQ(alt, B("y"));
}

// ---- Prompts ------------------------------------------------------------------

class TtyPrompts : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ex.setHomeDir(home.path());
        ex.setHostNames(QStringLiteral("srv.lab"), QStringLiteral("srv.lab"));
    }
    void mkdir(const QString &name) { ASSERT_TRUE(QDir(home.path()).mkpath(name)); }
    QTemporaryDir home;
    TtyCommandExtractor ex;
};

TEST_F(TtyPrompts, ListOrderAndShortHostName)
{
    mkdir(QStringLiteral("alice"));
    mkdir(QStringLiteral("Bob"));
    mkdir(QStringLiteral(".hidden"));
    ASSERT_TRUE(testutil::writeFile(home.path() + "/notadir", "x"));
    ex.updatePrompts();
    const QStringList expected{
        QStringLiteral("\\[root@srv\\.lab .*\\][#$]"),
        QStringLiteral("\\[root@srv .*\\][#$]"),
        QStringLiteral("\\[alice@srv\\.lab .*\\][#$]"),
        QStringLiteral("\\[alice@srv .*\\][#$]"),
        QStringLiteral("\\[Bob@srv\\.lab .*\\][#$]"),
        QStringLiteral("\\[Bob@srv .*\\][#$]"),
        QStringLiteral("\\[root@localhost .*\\][#$]"),
        QStringLiteral("srv\\.lab:/.*> "),
    };
    EXPECT_EQ(ex.prompts(), expected);
}

TEST_F(TtyPrompts, NoHomeFolderAndPlainHostName)
{
    ex.setHomeDir(home.path() + "/missing");
    ex.setHostNames(QStringLiteral("box"), QStringLiteral("box"));
    ex.updatePrompts();
    EXPECT_EQ(ex.prompts(), (QStringList{QStringLiteral("\\[root@box .*\\][#$]"),
                                         QStringLiteral("\\[root@localhost .*\\][#$]"),
                                         QStringLiteral("box:/.*> ")}));
}

TEST_F(TtyPrompts, NamesAreLiteralText)
{
    // A folder name full of pattern syntax neither breaks the list nor
    // matches anything but itself; the dot of the host name is a dot.
    mkdir(QStringLiteral("a.b"));
    mkdir(QStringLiteral("x(y[z"));
    ex.updatePrompts();
    EXPECT_EQ(ex.matchPrompt(QStringLiteral("[axb@srv.lab ~]$ ")), QString());
    EXPECT_EQ(ex.matchPrompt(QStringLiteral("[root@srvxlab ~]# ")), QString());
    EXPECT_EQ(ex.matchPrompt(QStringLiteral("out [a.b@srv tmp]$ ")), QStringLiteral("[a.b@srv tmp]$"));
    EXPECT_EQ(ex.matchPrompt(QStringLiteral("[x(y[z@srv.lab ~]$ ")), QStringLiteral("[x(y[z@srv.lab ~]$"));
    EXPECT_EQ(ex.matchPromptPattern(QStringLiteral("[x(y[z@srv.lab ~]$ ")),
              QStringLiteral("\\[x\\(y\\[z@srv\\.lab .*\\][#$]"));
    EXPECT_EQ(ex.matchPrompt(QStringLiteral("srv.lab:/home/alice> ")), QStringLiteral("srv.lab:/home/alice> "));
}

TEST_F(TtyPrompts, FirstPatternInListOrderWins)
{
    mkdir(QStringLiteral("alice"));
    ex.updatePrompts();
    const QString text = QStringLiteral("[alice@srv ~]$ x\r\n[root@srv ~]# ");
    EXPECT_EQ(ex.matchPrompt(text), QStringLiteral("[root@srv ~]#"));
    EXPECT_EQ(ex.matchPromptPattern(text), QStringLiteral("\\[root@srv .*\\][#$]"));
    EXPECT_EQ(ex.matchPrompt(QStringLiteral("no prompt here")), QString());
    EXPECT_EQ(ex.matchPromptPattern(QStringLiteral("no prompt here")), QString());
}

TEST_F(TtyPrompts, CompiledOnlyWhenTheListChanges)
{
    ex.updatePrompts();
    ex.updatePrompts();
    ex.updatePrompts();
    EXPECT_EQ(ex.compileCount(), 1);
    mkdir(QStringLiteral("carol"));
    ex.updatePrompts();
    EXPECT_EQ(ex.compileCount(), 2);
    EXPECT_TRUE(ex.prompts().contains(QStringLiteral("\\[carol@srv .*\\][#$]")));
}

// ---- Splitting ------------------------------------------------------------------

struct Datagram {
    qint32 sid;
    qint32 pid;
    qint32 kind;
    QByteArray raw; // echo bytes as sent; cleaned before splitting
    QStringList expected;
};

struct SplitCase {
    const char *name;
    qint32 maxLength;
    QList<Datagram> datagrams;
};

TEST_F(TtyPrompts, SplitTable)
{
    mkdir(QStringLiteral("alice"));
    ex.setHostNames(QStringLiteral("srv"), QStringLiteral("srv"));
    ex.updatePrompts();
    const QByteArray nul(1, '\0');
    const QString P = QStringLiteral("[root@srv ~]#");

    const SplitCase cases[] = {
        {"kind 1 is trimmed and cut", 4, {{1, 10, 1, B("  ls -l \n") + nul, {"ls -"}}}},
        {"kind 1 with maximum 0 gives one empty text", 0, {{1, 10, 1, B("ls") + nul, {""}}}},
        {"kind 1 ignores the carry", 100,
         {{1, 10, 0, B("whoa") + nul, {}}, {1, 10, 1, B("id") + nul, {"id"}},
          {1, 10, 0, B("mi\r\n[root@srv ~]# ") + nul, {P + " whoami"}}}},
        {"command, output, title and prompt", 100,
         {{1, 10, 0, B("ls\r\r\na.txt\r\n\x1b]0;root@srv:~\x07[root@srv ~]# ") + nul, {P + " ls\r\na.txt"}}}},
        {"colours and backspaces", 100,
         {{1, 10, 0, B("lx\bs -l\x1b[K\r\n\x1b[01;34mdir\x1b[0m\r\n[root@srv ~]# ") + nul,
           {P + " ls -l\r\ndir"}}}},
        {"window title only", 100, {{1, 10, 0, B("]0;root@srv:~[root@srv ~]# ") + nul, {P}}}},
        {"command split over two datagrams", 100,
         {{1, 10, 0, B("cat /etc/hos") + nul, {}},
          {1, 10, 0, B("tname\r\nsrv\r\n[root@srv ~]# ") + nul, {P + " cat /etc/hostname\r\nsrv"}}}},
        {"only the latest partial text is carried", 100,
         {{1, 10, 0, B("aaa") + nul, {}}, {1, 10, 0, B("bbb") + nul, {}},
          {1, 10, 0, B("\r\n[root@srv ~]# ") + nul, {P + " bbb"}}}},
        {"two prompts", 100,
         {{1, 10, 0, B("a\r\n[root@srv ~]# b\r\n[root@srv ~]#   ") + nul, {P + " a", P + " b"}}}},
        {"prompt and typed command on one line", 100,
         {{1, 10, 0, B("[root@srv ~]# uname -a\r\n") + nul, {P + " uname -a"}}}},
        {"commands carry the first prompt's text", 100,
         {{1, 10, 0, B("x\r\n[root@srv /tmp]# y\r\n[root@srv ~]# ") + nul,
           {"[root@srv /tmp]# x", "[root@srv /tmp]# y"}}}},
        {"another user's prompt", 100,
         {{1, 10, 0, B("pwd\r\n/home/alice\r\n[alice@srv ~]$ ") + nul, {"[alice@srv ~]$ pwd\r\n/home/alice"}}}},
        {"carriage return redraw", 100,
         {{1, 10, 0, B("sl\rls\r\r\n[root@srv ~]# ") + nul, {P + " sl\rls"}}}},
        {"long text without prompt comes whole", 5,
         {{1, 10, 0, B("abcdefgh") + nul, {"abcdefgh"}}, {1, 10, 0, B("[root@srv ~]# ") + nul, {}}}},
        {"maximum cuts the command", 17,
         {{1, 10, 0, B("echo hello\r\n[root@srv ~]# ") + nul, {P + " ech"}}}},
        {"negative maximum never carries and never cuts", -1,
         {{1, 10, 0, B("abc") + nul, {"abc"}},
          {1, 10, 0, B("echo hello\r\n[root@srv ~]# ") + nul, {P + " echo hello"}}}},
        {"two terminals interleaved", 100,
         {{1, 10, 0, B("whoami") + nul, {}},
          {2, 20, 0, B("pwd") + nul, {}},
          {1, 10, 0, B("\r\nroot\r\n[root@srv ~]# ") + nul, {P + " whoami\r\nroot"}},
          {2, 20, 0, B("\r\n/root\r\n[root@srv ~]# ") + nul, {P + " pwd\r\n/root"}}}},
        {"two shells of one session keep apart", 100,
         {{1, 10, 0, B("id") + nul, {}},
          {1, 11, 0, B("ls") + nul, {}},
          {1, 11, 0, B("\r\n[root@srv ~]# ") + nul, {P + " ls"}},
          {1, 10, 0, B("\r\n[root@srv ~]# ") + nul, {P + " id"}}}},
        {"UTF-8 split across datagrams", 100,
         {{1, 10, 0, B("echo \xe4\xbd") + nul, {}},
          {1, 10, 0, B("\xa0\xe5\xa5\xbd\r\n[root@srv ~]# ") + nul, {P + QString::fromUtf8(" echo \xe4\xbd\xa0\xe5\xa5\xbd")}}}},
    };

    for (const SplitCase &c : cases) {
        ex.clearCarry();
        ex.setMaxLength(c.maxLength);
        int step = 0;
        for (const Datagram &d : c.datagrams) {
            QByteArray data = d.raw;
            TtyCommandExtractor::stripEscapes(data);
            EXPECT_EQ(ex.splitCommands(data, d.pid, d.kind, d.sid), d.expected)
                << c.name << ", datagram " << step;
            ++step;
        }
    }
}

TEST_F(TtyPrompts, CarryHoldsOnlyTheLatestBytesOfItsTerminal)
{
    ex.updatePrompts();
    ex.setMaxLength(100);
    EXPECT_TRUE(ex.splitCommands(B("abc"), 10, 0, 1).isEmpty());
    EXPECT_EQ(ex.carried(1, 10), B("abc"));
    EXPECT_TRUE(ex.splitCommands(B("def"), 10, 0, 1).isEmpty());
    EXPECT_EQ(ex.carried(1, 10), B("def"));
    EXPECT_EQ(ex.carried(2, 10), QByteArray());
    // A long joined text is handed out whole and the carry is emptied.
    ex.setMaxLength(5);
    EXPECT_EQ(ex.splitCommands(B("ghi"), 10, 0, 1), QStringList{QStringLiteral("defghi")});
    EXPECT_EQ(ex.carried(1, 10), QByteArray());
}

TEST_F(TtyPrompts, CarryIsBounded)
{
    ex.updatePrompts();
    ex.setMaxLength(std::numeric_limits<qint32>::max());
    // Bytes per terminal.
    const QByteArray big(TtyCommandExtractor::kMaxCarryBytes + 1000, 'a');
    EXPECT_TRUE(ex.splitCommands(big, 1, 0, 1).isEmpty());
    EXPECT_EQ(ex.carried(1, 1).size(), TtyCommandExtractor::kMaxCarryBytes);
    // Number of terminals: the least recently used ones are forgotten.
    for (int i = 0; i < TtyCommandExtractor::kMaxCarryTerminals + 50; ++i)
        ex.splitCommands(B("x"), i, 0, 100);
    EXPECT_EQ(ex.carriedTerminals(), TtyCommandExtractor::kMaxCarryTerminals);
    EXPECT_EQ(ex.carried(100, 0), QByteArray());
    EXPECT_EQ(ex.carried(100, TtyCommandExtractor::kMaxCarryTerminals + 49), B("x"));
}

} // namespace
