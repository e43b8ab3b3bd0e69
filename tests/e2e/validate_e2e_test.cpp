// SPDX-License-Identifier: GPL-2.0-or-later
// Configuration validation end to end: the validate, monitor-check and start
// programs against real files and modes, the real registry and, for storage,
// real mounts of this test's private mount namespace.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster_fixture.h"

namespace {

// Follows the specific reason on standard error. A reason without its own newline runs straight
// into it: an empty Port_list gives "Property Port_list is not set.Failed to validate
// configuration." on one line, so the newline at the end of a reason is part of what the exact
// comparisons below check.
const std::string kSummary = "Failed to validate configuration.\n";
const std::string kGermanSummary = "Die Konfiguration konnte nicht validiert werden.\n";
// LC_ALL overrides LANG and the other LC_ variables, so the host's locale cannot change the
// result. The UTF-8 character set matters for texts with umlauts, such as
// "Ausführungsberechtigung", which are compared byte for byte.
const std::vector<std::string> kGerman = {"LC_ALL=C.UTF-8", "LANGUAGE=de"};

// Replaces every "{confdir}" in text.
std::string with_confdir(std::string text, const std::string &confdir)
{
    const std::string key = "{confdir}";
    // The search resumes at the start of the text just inserted, not behind it, so confdir must
    // not itself contain "{confdir}" or the loop would not end. A text without the key comes back
    // unchanged, which lets callers pass table entries through without looking.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
        text.replace(at, key.size(), confdir);
    return text;
}

// A mount made by this test in its own mount namespace, undone when the
// holder goes. error() is the mount's errno text, empty on success.
class Mount {
public:
    // A constructor cannot return the failure, so it is kept as text for the test to assert on
    // right after construction. A non-empty error_ also tells unmount() that there is nothing to
    // undo.
    Mount(const std::string &source, const std::string &target, const char *fstype,
          unsigned long flags, const char *data = nullptr)
        : target_(target)
    {
        if (mount(source.c_str(), target.c_str(), fstype, flags, data) != 0)
            error_ = std::strerror(errno);
    }
    ~Mount() { unmount(); }
    // A copy would unmount the same target a second time and could take away a different mount
    // lying beneath it. With copying deleted and no move declared, a holder that must be created
    // late or passed on lives in a unique_ptr.
    Mount(const Mount &) = delete;
    Mount &operator=(const Mount &) = delete;
    const std::string &error() const { return error_; }
    // May be called early by a test and again by the destructor: once it has succeeded, or if the
    // mount failed in the first place, it does nothing and returns true. After a failed umount2
    // done_ stays false, so the destructor tries once more, and errno is still there for the
    // caller's message.
    bool unmount()
    {
        if (!error_.empty() || done_)
            return true;
        // Flags of 0 ask for a plain unmount, which fails with EBUSY while something still uses
        // the mount, instead of detaching it lazily. After true the target therefore shows what
        // lay beneath it.
        done_ = umount2(target_.c_str(), 0) == 0;
        return done_;
    }

private:
    std::string target_, error_;
    bool done_ = false;
};

// A copy of a file with the given mode bind-mounted over it.
class ModeOverlay {
public:
    // Changes what path shows without touching the real file: the content is read through path
    // before anything covers it, and the copy gets its mode before it is mounted. The mode appears
    // in decimal in the copy's name, so 0600 gives "mode-overlay-384". Two overlays of one mode in
    // the same tmpdir share that file and must not exist at the same time.
    ModeOverlay(const std::string &tmpdir, const std::string &path, mode_t mode)
        : copy_(tmpdir + "/mode-overlay-" + std::to_string(mode))
    {
        standin::write_file(copy_, standin::read_file(path));
        if (chmod(copy_.c_str(), mode) != 0)
            error_ = std::strerror(errno);
        else
            mount_ = std::make_unique<Mount>(copy_, path, nullptr, MS_BIND);
    }
    // mount_ exists only when chmod succeeded, so its presence decides which step's failure is
    // reported; an empty string means that both worked.
    std::string error() const { return mount_ ? mount_->error() : error_; }

private:
    std::string copy_, error_;
    // Destroying this member uncovers the original file. The copy itself stays in tmpdir.
    std::unique_ptr<Mount> mount_;
};

// The suite is named as ctest selects it: e2e.validate_e2e.*
class validate_e2e : public e2e::ClusterTest {
protected:
    // A broker instance and the ORVT.ovmq resource over it in mq-rg.
    e2e::Broker resource(const std::string &name, const std::vector<std::string> &props = {})
    {
        // The broker's name is derived from the resource's, which is why the case
        // "no-password-entry" expects "b-no-password-entry" in its log text and why "b-nowhere"
        // matches no broker made here.
        e2e::Broker b = cluster().make_broker("b-" + name);
        e2e::Result r = cluster().create_resource(name, "mq-rg", b, props);
        // Creation has to succeed even with properties that validation refuses, such as
        // Confdir_list=etc/mq, because the tests run the programs on the finished resource. EXPECT
        // is used since the fatal ASSERT macros cannot stand in a function that returns a value.
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        return b;
    }

    // A storage resource with one mount point, brought online through the
    // node daemon when asked (a type without methods goes online at once).
    void storage(const std::string &name, const std::string &group,
                 const std::string &mount_point, bool online)
    {
        // A failed ASSERT in this helper leaves only the helper; the calling test goes on with its
        // next statement.
        e2e::Result r = cluster().tqcluster({"resource", "create", name, "-g", group, "-t",
                                             "ORVT.Volwarden", "-p",
                                             "Mount_points=" + mount_point});
        ASSERT_EQ(r.status, 0) << r.err;
        if (online) {
            r = cluster().tqcluster({"resource", "online", name});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(cluster().status(name)["status"], 0);
        }
    }

    // A method program with extra environment entries.
    e2e::Result run(const std::string &prog, const std::string &name,
                    const std::vector<std::string> &extra_env = {})
    {
        // Starts the program directly, not through tqcluster, so that its own exit status,
        // standard output and standard error can be compared exactly. The call below needs the
        // e2e:: qualifier, because a plain run would find this member.
        std::vector<std::string> argv{cluster().method_dir() + "/" + prog};
        for (const auto &a : cluster().standard_args(name))
            argv.push_back(a);
        return e2e::run(argv, cluster().env(extra_env), 30000);
    }

    // The log lines written since skip that hold every one of parts.
    std::vector<std::string> logged(size_t skip, const std::vector<std::string> &parts)
    {
        std::vector<std::string> out;
        auto lines = cluster().log_lines();
        // skip is the number of log lines counted before the action under test, so entries from
        // creating the resource or from earlier cases do not count. If nothing was written since,
        // the result is empty.
        for (size_t i = skip; i < lines.size(); ++i) {
            bool all = true;
            // Parts are plain substrings and may stand anywhere in the line, in any order. Callers
            // therefore write " err " with both blanks to hit the priority field and not a word
            // such as "error".
            for (const auto &p : parts)
                all = all && lines[i].find(p) != std::string::npos;
            if (all)
                out.push_back(lines[i]);
        }
        return out;
    }

    // The log prefix of one program run on one resource of mq-rg.
    static std::string context(const std::string &name, const std::string &prog)
    {
        // For example, context("mc-valid", "ovmq_monitor_check") gives
        // "[ORVT.ovmq,mq-rg,mc-valid,ovmq_monitor_check] ". The closing bracket and blank are
        // included, so a message appended to it must match from its first character. The group is
        // fixed, so the helper suits resources made by resource().
        return "[ORVT.ovmq,mq-rg," + name + "," + prog + "] ";
    }
};

TEST_F(validate_e2e, ValidConfigurationsPassSilently)
{
    // props apply when the resource is created; files then edits the broker's files and env goes
    // to the program. A nullptr for files becomes an empty std::function, which the loop tests
    // before calling, since calling an empty one throws.
    struct Case {
        const char *name;
        std::vector<std::string> props;
        std::function<void(const e2e::Broker &)> files;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"smooth", {}, nullptr, {}},
        // Without smooth shutdown neither the user nor the password file
        // is needed.
        {"plain",
         {"Smooth_shutdown=FALSE", "Broker_User="},
         [](const e2e::Broker &b) { (void)unlink((b.confdir + "/tqovmqconfig").c_str()); },
         {}},
        {"german", {}, nullptr, kGerman},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Broker b = resource(c.name, c.props);
        // The edit has to come after resource(), because the configuration directory is known only
        // from the broker it returns.
        if (c.files)
            c.files(b);
        // Counted after all preparation, so only entries from the run that follows are examined.
        size_t skip = cluster().log_lines().size();
        e2e::Result r = run("ovmq_validate", c.name, c.env);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        // Silence on the terminal is not silence in the log: success leaves exactly one info
        // entry, and a second one would fail the test as much as none.
        EXPECT_EQ(logged(skip, {"info " + context(c.name, "ovmq_validate") +
                                "Completed successfully."})
                      .size(),
                  1u)
            << cluster().log();
        EXPECT_TRUE(logged(skip, {" err "}).empty()) << cluster().log();
    }
}

// A password file others may read is no refusal, but the administrator who
// creates or changes the resource is told, not only the log.
TEST_F(validate_e2e, CreateAndSetPrintTheWarningOfAnOpenPasswordFile)
{
    // The broker is made without resource() because the file's mode has to change between making
    // the files and creating the resource, and because the output of the create command itself is
    // under test.
    e2e::Broker b = cluster().make_broker("b-open");
    ASSERT_EQ(chmod((b.confdir + "/tqovmqconfig").c_str(), 0644), 0);
    const std::string warning = "ovmq_validate: warning: File " + b.confdir +
                                "/tqovmqconfig is open to group or others (mode 0644); mode 0600 keeps it to its "
                                "owner.\n";
    // Smooth shutdown is switched on because the password file is not needed without it, as the
    // "plain" case above shows.
    e2e::Result r = cluster().tqcluster(
        {"resource", "create", "mq-open", "-g", "mq-rg", "-t", "ORVT.ovmq", "-p", "Network_resources_used=127.0.0.1",
         "-p", "Port_list=" + std::to_string(b.port) + "/tcp", "-p", "Confdir_list=" + b.confdir, "-p",
         "Broker_Name=" + b.name, "-p", "Broker_User=" + b.user, "-p", "Smooth_shutdown=TRUE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    // Probe_timeout has nothing to do with the password file; changing any property is enough to
    // have the warning printed again.
    r = cluster().tqcluster({"resource", "set", "mq-open", "-p", "Probe_timeout=5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
    // Once it is private, nothing is said.
    ASSERT_EQ(chmod((b.confdir + "/tqovmqconfig").c_str(), 0600), 0);
    // The value differs from the 5 set before, so this is again a change. The check is now for
    // completely empty output, not just for the absence of the warning.
    r = cluster().tqcluster({"resource", "set", "mq-open", "-p", "Probe_timeout=6"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// Each failure: its standard-error text exactly (a text without a newline
// is continued by the summary), its log entry, exit status 1.
TEST_F(validate_e2e, EachFailurePrintsItsTextThenTheSummary)
{
    // The loop applies the fields in order: create with props, remove the properties in unset,
    // then edit the files. Removing a property and giving it an empty value are separate cases,
    // and the first two rows require the same message for both.
    struct Case {
        const char *name;
        std::vector<std::string> props;
        std::vector<std::string> unset;
        std::function<void(const e2e::Broker &)> files;
        std::string err;     // standard error before the summary
        std::string logged;  // the entry at priority err
    };
    // Returns a function that the loop calls later, once the broker exists. It captures just the
    // pointer, which stays valid because the arguments are string literals. The result of unlink
    // is ignored: if the file stayed, the comparison of the texts would fail.
    auto remove = [](const char *file) {
        return [file](const e2e::Broker &b) { (void)unlink((b.confdir + "/" + file).c_str()); };
    };
    // "{confdir}" stands for a directory that is not known until the row's broker has been made;
    // the loop fills it in. err and logged usually differ only in a trailing newline, which is not
    // part of the log entry.
    const Case cases[] = {
        {"confdir-unset", {}, {"Confdir_list"}, nullptr,
         "Property Confdir_list is not set.\n", "Property Confdir_list is not set."},
        {"confdir-empty", {"Confdir_list="}, {}, nullptr,
         "Property Confdir_list is not set.\n", "Property Confdir_list is not set."},
        {"confdir-two", {"Confdir_list=/srv/a,/srv/b"}, {}, nullptr,
         "Failover Orvant Message Queue data services must have exactly one value for "
         "extension property Confdir_list.\n",
         "Failover Orvant Message Queue data services must have exactly one value for "
         "extension property Confdir_list."},
        {"confdir-relative", {"Confdir_list=etc/mq"}, {}, nullptr,
         "Confdir_list must be an absolute path.", "Confdir_list must be an absolute path."},
        {"user-empty", {"Broker_User="}, {}, nullptr,
         "Broker_user extension property must be set",
         "Broker_user extension property must be set"},
        {"no-ports", {"Port_list="}, {}, nullptr, "Property Port_list is not set.",
         "Property Port_list is not set."},
        {"no-network", {"Network_resources_used="}, {}, nullptr,
         "No network address resource in resource group.",
         "No network address resource in resource group."},
        {"no-instance-config", {}, {}, remove("props/config.properties"),
         "Cannot access file: {confdir}/props/config.properties (No such file or directory)\n",
         "Cannot access file: {confdir}/props/config.properties (No such file or directory)"},
        {"instance-config-unreadable", {}, {},
         [](const e2e::Broker &b) { ASSERT_EQ(chmod(b.props_file().c_str(), 0200), 0); },
         "No permission for owner to read {confdir}/props/config.properties.\n",
         "No permission for owner to read {confdir}/props/config.properties."},
        {"no-such-broker", {"Broker_Name=b-nowhere"}, {}, nullptr,
         "Nonexistent Broker_name (b-nowhere).", "Nonexistent Broker_name (b-nowhere)."},
        {"no-password-file", {}, {}, remove("tqovmqconfig"),
         "Cannot access file: {confdir}/tqovmqconfig (No such file or directory)\n",
         "Cannot access file: {confdir}/tqovmqconfig (No such file or directory)"},
        // The password's absence is logged only.
        {"no-password-entry", {}, {},
         [](const e2e::Broker &b) {
             // The file exists and has content but no password entry, so the check for its
             // existence passes and the search for the password fails. With err empty, standard
             // error must be the summary and nothing else.
             standin::write_file(b.confdir + "/tqovmqconfig", "User admin\n");
         },
         "", "Unable to determine password for broker b-no-password-entry."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        e2e::Broker b = resource(c.name, c.props);
        if (!c.unset.empty()) {
            // Done through the cluster after creation, as resource() can set properties but not
            // remove them.
            ASSERT_EQ(cluster().set_props(c.name, {}, c.unset).status, 0);
        }
        if (c.files)
            c.files(b);
        size_t skip = cluster().log_lines().size();
        e2e::Result r = run("ovmq_validate", c.name);
        EXPECT_EQ(r.status, 1);
        // The whole stream is compared, so an additional warning or a second reason would also
        // fail the case.
        EXPECT_EQ(r.err, with_confdir(c.err, b.confdir) + kSummary);
        EXPECT_EQ(r.out, "");
        std::string ctx = "err " + context(c.name, "ovmq_validate");
        EXPECT_EQ(logged(skip, {ctx + with_confdir(c.logged, b.confdir)}).size(), 1u)
            << cluster().log();
        // Read again after the program has ended. The summary must be the last entry, behind the
        // specific reason, and the check for an empty log comes first because back() on an empty
        // vector is undefined.
        auto last = cluster().log_lines();
        ASSERT_FALSE(last.empty());
        EXPECT_NE(last.back().find(ctx + "Failed to validate configuration."), std::string::npos)
            << last.back();
    }
}

// The catalogue under /opt/ORVTtqovmq/lib/locale translates every text of a
// failure, the summary included; a language without a catalogue prints the
// texts as quoted.
TEST_F(validate_e2e, GermanLocalePrintsTheTranslations)
{
    struct Case {
        const char *name;
        std::vector<std::string> props;
        std::vector<std::string> env;
        std::string err;
    };
    // The rows keep the line breaks of the English texts: an empty Confdir_list ends its line
    // before the summary, an empty Port_list does not. A translation that adds or drops a newline
    // fails here.
    const Case cases[] = {
        {"de-relative", {"Confdir_list=etc/mq"}, kGerman,
         "Confdir_list muss ein absoluter Pfad sein." + kGermanSummary},
        {"de-no-ports", {"Port_list="}, kGerman,
         "Die Eigenschaft Port_list ist nicht gesetzt." + kGermanSummary},
        {"de-confdir-empty", {"Confdir_list="}, kGerman,
         "Die Eigenschaft Confdir_list ist nicht gesetzt.\n" + kGermanSummary},
        {"de-user-empty", {"Broker_User="}, kGerman,
         "Die Erweiterungseigenschaft Broker_user muss gesetzt sein" + kGermanSummary},
        {"de-no-such-broker", {"Broker_Name=b-nowhere"}, kGerman,
         "Nicht vorhandener Broker_name (b-nowhere)." + kGermanSummary},
        {"fr-relative", {"Confdir_list=etc/mq"}, {"LC_ALL=C.UTF-8", "LANGUAGE=fr"},
         "Confdir_list must be an absolute path." + kSummary},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The returned broker is not needed, since none of these messages contains its
        // configuration directory.
        resource(c.name, c.props);
        size_t skip = cluster().log_lines().size();
        e2e::Result r = run("ovmq_validate", c.name, c.env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        // The log stays untranslated.
        EXPECT_EQ(logged(skip, {"Failed to validate configuration."}).size(), 1u)
            << cluster().log();
    }
}

// A broker program without the owner's execute bit, through a copy of the
// stand-in mounted over it.
TEST_F(validate_e2e, BrokerProgramWithoutExecuteBitFails)
{
    for (const char *prog : {"/usr/bin/orvbrokerd", "/usr/bin/orvcmd"}) {
        SCOPED_TRACE(prog);
        // "/usr/bin/" is 9 characters long, so prog + 9 points at the bare program name and the
        // resources are called "mode-orvbrokerd" and "mode-orvcmd". Other paths in the list would
        // need a directory of the same length.
        std::string name = std::string("mode-") + (prog + 9);
        resource(name);
        // Placed after resource(), so the resource is created while both programs are still
        // executable. The overlay ends with the loop body, which makes orvbrokerd executable again
        // before orvcmd is covered and keeps the expected message to one program.
        ModeOverlay overlay(cluster().tmp(), prog, 0600);
        ASSERT_EQ(overlay.error(), "");
        struct stat st {};
        ASSERT_EQ(stat(prog, &st), 0);
        // Confirms that the bind mount is visible at the path before the program is judged by it.
        // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
        ASSERT_EQ(st.st_mode & 07777, 0600u);

        size_t skip = cluster().log_lines().size();
        e2e::Result r = run("ovmq_validate", name);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "No permission for owner to execute " + std::string(prog) + ".\n" +
                             kSummary);
        EXPECT_EQ(logged(skip, {"err " + context(name, "ovmq_validate") +
                                "No permission for owner to execute " + prog + "."})
                      .size(),
                  1u);

        // Runs while the overlay is still in place, so it meets the same failure and only the
        // language differs.
        e2e::Result de = run("ovmq_validate", name, kGerman);
        EXPECT_EQ(de.err, "Keine Ausführungsberechtigung für den Eigentümer von " +
                              std::string(prog) + ".\n" + kGermanSummary);
    }
}

TEST_F(validate_e2e, MonitorCheckPrintsNothingAndLogsItsResult)
{
    resource("mc-valid");
    resource("mc-relative", {"Confdir_list=etc/mq"});
    // Cut off at "<" so that the expected status can be appended: for mc-relative the entry ends
    // in "returned <1>.".
    const std::string debug_line = "monitor_check method was called and returned <";

    // At the default debug level 0 the entry is not written.
    size_t skip = cluster().log_lines().size();
    e2e::Result quiet = run("ovmq_monitor_check", "mc-valid");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_TRUE(logged(skip, {debug_line}).empty()) << cluster().log();

    // The level is set on the resource type, so it holds for both resources in the loop below. The
    // quiet run above must come before it.
    ASSERT_EQ(cluster().tqcluster({"type", "debug", "ORVT.ovmq", "9"}).status, 0);
    struct Case {
        const char *name;
        int status;
        const char *reason;  // logged at priority err, or null
    };
    // mc-valid runs a second time here, now with its debug entry expected. The German environment
    // makes the empty output a stronger check and shows that the logged reason stays English.
    for (const Case &c : {Case{"mc-valid", 0, nullptr},
                          Case{"mc-relative", 1, "Confdir_list must be an absolute path."}}) {
        SCOPED_TRACE(c.name);
        skip = cluster().log_lines().size();
        e2e::Result r = run("ovmq_monitor_check", c.name, kGerman);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        std::string ctx = context(c.name, "ovmq_monitor_check");
        EXPECT_EQ(logged(skip, {"debug9 " + ctx + debug_line + std::to_string(c.status) + ">."})
                      .size(),
                  1u)
            << cluster().log();
        // A null reason means that the log may hold no err entry at all for this run.
        if (c.reason) {
            EXPECT_EQ(logged(skip, {"err " + ctx + c.reason}).size(), 1u) << cluster().log();
        } else {
            EXPECT_TRUE(logged(skip, {" err "}).empty()) << cluster().log();
        }
    }
}

TEST_F(validate_e2e, StartRunsTheBrokerAndRecordsSuccess)
{
    // The broker is kept because the checks at the end need its record file and port.
    e2e::Broker b = resource("start-ok");
    // Needed for the "Returned from svc_wait" entry, which is written at debug level 9.
    ASSERT_EQ(cluster().tqcluster({"type", "debug", "ORVT.ovmq", "9"}).status, 0);
    size_t skip = cluster().log_lines().size();
    e2e::Result r = run("ovmq_svc_start", "start-ok");
    EXPECT_EQ(r.status, 0) << r.err << cluster().log();
    // Read after the program has returned, so it shows what the start method itself recorded. The
    // null check comes first so that a missing record is reported as such.
    nlohmann::json st = cluster().status("start-ok");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["status"], 0);
    EXPECT_EQ(st["status_message"], "Successfully started the Orvant Message Queue.");
    EXPECT_EQ(logged(skip, {"debug9 " + context("start-ok", "ovmq_svc_start") +
                            "Returned from svc_wait"})
                  .size(),
              1u);

    // The stand-in is up and answering on the resource's port.
    EXPECT_TRUE(standin::wait_line(b.record_file(), "ready", 0)) << standin::read_file(b.record_file());
    // A positive pid means that the process monitor holds a running process under the resource's
    // first tag; the failed start in the next test expects 0 here.
    pid_t pid = cluster().tag_pid("start-ok", 0);
    EXPECT_GT(pid, 0);
    // Talking to the port proves that the broker really serves, beyond what status and pid say.
    // The descriptor is asserted before it is read and closed by hand.
    int fd = standin::connect_loopback(b.port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(standin::read_some(fd, 5000), "ORVBROKER READY\n");
    close(fd);
}

TEST_F(validate_e2e, StartAfterFailedValidationStartsNothing)
{
    e2e::Broker b = resource("start-bad");
    // Removed only after the resource was created, so the start program is the one to discover it.
    ASSERT_EQ(unlink((b.confdir + "/tqovmqconfig").c_str()), 0);
    size_t skip = cluster().log_lines().size();
    e2e::Result r = run("ovmq_svc_start", "start-bad");
    EXPECT_EQ(r.status, 1);
    // Unlike ovmq_validate, the start method prints neither reason nor summary for the same fault;
    // they are found in the log, and the outcome in the status message.
    EXPECT_EQ(r.err, "");
    nlohmann::json st = cluster().status("start-bad");
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["status"], 2);
    EXPECT_EQ(st["status_message"], "Failed to start the Orvant Message Queue.");
    std::string ctx = "err " + context("start-bad", "ovmq_svc_start");
    EXPECT_EQ(logged(skip, {ctx + "Failed to validate configuration."}).size(), 1u)
        << cluster().log();
    // No broker ran: the stand-in records its start first, and the process
    // monitor holds no service tag.
    EXPECT_EQ(access(b.record_file().c_str(), F_OK), -1);
    // The record file shows that no broker process began its work, while these two show that none
    // was registered either. A start that launched the broker and then stopped it would fail the
    // first check.
    EXPECT_EQ(cluster().tag_pid("start-bad", 0), 0);
    EXPECT_TRUE(cluster().tag_state("start-bad", 0).empty());
}

// Storage: the verdict follows the mount of the dependency's mount point in
// this namespace and its registry status.
TEST_F(validate_e2e, StorageDependencyDecidesWhatIsChecked)
{
    std::string volume = cluster().tmp() + "/volume";
    ASSERT_EQ(mkdir(volume.c_str(), 0700), 0);
    // Declared in the test body, so it is unmounted before the fixture is torn down, even when an
    // assertion ends the test early.
    auto tmpfs = std::make_unique<Mount>("ovmq-volume", volume, "tmpfs", 0, "size=1m");
    ASSERT_EQ(tmpfs->error(), "");

    // All three share one mount point and differ only in group and in being online, so differing
    // verdicts while the volume is mounted must come from the registry.
    storage("vw-local", "mq-rg", volume, true);
    storage("vw-elsewhere", "other-rg", volume, true);
    storage("vw-offline", "mq-rg", volume, false);
    resource("st-valid", {"Resource_dependencies=vw-local"});
    // Would fail the port check; passes wherever that check is skipped.
    resource("st-no-ports", {"Resource_dependencies=vw-local", "Port_list="});
    // Its dependency is online and mounted; the foreign group is the only thing wrong with it.
    resource("st-group", {"Resource_dependencies=vw-elsewhere"});
    resource("st-offline", {"Resource_dependencies=vw-offline"});

    const std::string online =
        "All the ORVT.Volwarden resources that this resource depends on are online on the "
        "local node. Proceeding with the checks for the existence and permissions of the "
        "start/stop/probe commands.";
    const std::string skipping =
        "All the ORVT.Volwarden resources that this resource depends on are not online on the "
        "local node. Skipping the checks for the existence and permissions of the "
        "start/stop/probe commands.";
    const std::string other_group =
        "One or more of the ORVT.Volwarden resources that this resource depends on is in a "
        "different resource group. Failing validate method configuration checks.";
    const std::string nowhere =
        "One or more of the ORVT.Volwarden resources that this resource depends on is not "
        "online anywhere. Failing validate method.";

    struct Case {
        const char *name;
        int status;
        std::string err;
        std::string logged;  // the storage entry, with its priority
    };
    // Returns the log position from before the run, so that a caller can make further checks on
    // the entries of that same run.
    auto check = [&](const Case &c) {
        SCOPED_TRACE(c.name);
        size_t skip = cluster().log_lines().size();
        e2e::Result r = run("ovmq_validate", c.name);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(logged(skip, {c.logged}).size(), 1u) << cluster().log();
        return skip;
    };

    // Mounted and online: every check runs.
    for (const Case &c : {
             // st-no-ports expects the "online" entry and a port failure together: the storage
             // verdict lets the checks go ahead, and one of them then fails. The verdict is logged
             // as info when validation continues and as err when it ends there.
             Case{"st-valid", 0, "", "info " + context("st-valid", "ovmq_validate") + online},
             Case{"st-no-ports", 1, "Property Port_list is not set." + kSummary,
                  "info " + context("st-no-ports", "ovmq_validate") + online},
             Case{"st-group", 1, other_group + kSummary,
                  "err " + context("st-group", "ovmq_validate") + other_group},
             Case{"st-offline", 1, nowhere + kSummary,
                  "err " + context("st-offline", "ovmq_validate") + nowhere},
         })
        check(c);

    // Not mounted here: only the two broker programs are checked, and no
    // property is read.
    ASSERT_TRUE(tmpfs->unmount()) << std::strerror(errno);
    // The registry still has vw-local online, so the missing mount alone changes the outcome.
    // st-no-ports, refused a moment ago for its empty Port_list, now returns 0.
    for (const char *name : {"st-valid", "st-no-ports"}) {
        size_t skip =
            check({name, 0, "", "info " + context(name, "ovmq_validate") + skipping});
        EXPECT_TRUE(logged(skip, {"Extension property <"}).empty()) << cluster().log();
        EXPECT_TRUE(logged(skip, {" err "}).empty()) << cluster().log();
    }
    {
        // Shows that a skipped configuration check does not skip the programs: st-no-ports has
        // just passed and now fails for orvcmd's mode alone. The inner block removes the overlay
        // before the last check.
        ModeOverlay overlay(cluster().tmp(), "/usr/bin/orvcmd", 0600);
        ASSERT_EQ(overlay.error(), "");
        check({"st-no-ports", 1,
               "No permission for owner to execute /usr/bin/orvcmd.\n" + kSummary,
               "err " + context("st-no-ports", "ovmq_validate") +
                   "No permission for owner to execute /usr/bin/orvcmd."});
    }
    // A storage resource in another group fails wherever it is mounted.
    check({"st-group", 1, other_group + kSummary,
           "err " + context("st-group", "ovmq_validate") + other_group});
}

}  // namespace
