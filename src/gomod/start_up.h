#pragma once
// What the program does before and just after it listens: the command line,
// the set-up check on the error log, and the line saying where it serves.
#include <optional>
#include <string>

#include "gomod/App.h"

namespace gomod {

enum class Command { serve, check, version, help, journal_backup, journal_import, refused };

struct CommandLine {
    Command command = Command::serve;
    std::string refused;      // the argument that was not understood
    std::string backup_file;  // --journal-backup FILE: where the copy goes
    std::string import_file;  // --journal-import FILE: the desk's journal to copy in
};

// No argument serves; "--check", "--version" or "--help" alone do what they
// say; "--journal-backup FILE" copies the journal into the new file FILE;
// "--journal-import FILE" copies the journal file FILE into the journal.
CommandLine ReadCommandLine(int argc, char** argv);

// The line refusing --journal-backup of a PostgreSQL server's journal (named
// with its password masked); none for a file path.
std::optional<std::string> JournalSettingProblem(const std::string& journal_setting);

// "usage: transfer-console [--check | --version | --help | --journal-backup FILE | --journal-import FILE]"
std::string UsageLine();
// What --help prints.
std::string HelpText();

// Steps 1 to 4, each finding a line on the error log and kept on the status
// board; returns the run's number for the step still to come.
unsigned ReportLocalCheck(const App& app);

// Once the console listens: "serving http://localhost:8082/ with gateway ...
// as desk ... (instance ...)",
// then step 5 in the background, its finding and the summary on the error log.
void ReportServing(const App& app, unsigned run);

// A listener that failed (`failure` as web::Server words it, "listen tcp
// :8082: bind: address already in use"): on the error log, in Chinese and
// English, that the console has not started, and when the port could not
// be bound, that another program (most likely another console) holds it;
// then the console's own "ListenAndServe:" line, unchanged.
void ReportListenFailure(const std::string& failure, unsigned short port);

// --check: the five steps (waiting for the fifth), the findings and the
// summary on the error log; 0 when no finding is a problem, 1 otherwise.
int CheckOnly(const App& app);

}  // namespace gomod
