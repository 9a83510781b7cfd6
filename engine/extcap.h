// Extcap capture programs: where they are found, what they say about their interfaces, link
// types and options (the extcap protocol's sentences), and the command line of a capture.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <vector>

namespace extcap {

// The link type a program must offer for its interface to be usable here.
constexpr int kUsbLinkType = 288;
// A program gets this long for its whole listing (interfaces, link types, options).
constexpr int kListingTimeoutMs = 5000;

// clang-format off
enum class ArgType {
    String, Password, Integer, Unsigned, Long, Double, Boolean, BoolFlag, Selector, Radio,
    MultiCheck, FileSelect, Timestamp
};
// clang-format on

// A value of a selector, radio or multicheck option.
struct Value {
    QString value;
    QString display;
    QString parent;  // a multicheck value's parent value, if any
    bool isDefault = false;
    bool enabled = true;
};

// One option of an interface, from an "arg" sentence and its "value" sentences.
struct Arg {
    int number = 0;
    QString call;  // the option as passed, "--name"
    QString display;
    QString tooltip;
    QString defaultValue;
    QString rangeMin, rangeMax;  // empty when not given
    QString validation;          // a regular expression a string must match, if given
    QString group;
    QString typeName;  // as the program wrote it
    ArgType type = ArgType::String;
    bool required = false;
    bool mustExist = false;  // fileselect: the file must exist
    std::vector<Value> values;
};

struct Dlt {
    int number = -1;
    QString name;
    QString display;
};

struct Interface {
    QString value;  // passed as --extcap-interface
    QString display;
    std::vector<Dlt> dlts;
    std::vector<Arg> args;
    // Whether a link type of 288 is offered; otherwise why not, as shown in the list.
    bool usable() const;
    QString whyNotUsable() const;
};

struct Program {
    QString path;
    QString version;
    std::vector<Interface> interfaces;
};

// One sentence: its kind ("extcap", "interface", "dlt", "arg", "value", ...) and its fields.
struct Sentence {
    QString kind;
    QMap<QString, QString> fields;
};

// Parses one line "kind {key=value}{key=value}...". False with the reason for a line that is
// not a sentence. A brace inside a value (a regular expression's {1,3}) is kept: a field ends
// only at a brace followed by the next field's brace or by the end of the line.
bool parseSentence(const QString& line, Sentence* out, QString* why);
// Parse a program's answers. Empty lines are skipped; a line that is not a sentence of the
// protocol makes the answer bad (false, with the line and the reason).
bool parseInterfaces(const QByteArray& text, Program& program, QString* why);
bool parseDlts(const QByteArray& text, Interface& itf, QString* why);
bool parseConfig(const QByteArray& text, std::vector<Arg>& args, QString* why);

// Folders searched, in order: the system's, ~/.config/wireshark/extcap,
// ~/.local/lib/wireshark/extcap, then the folders in BUSLENS_EXTCAP_PATH (colon-separated).
QStringList searchFolders();
// Executable files in the folders, each name once (the first folder that has it wins).
QStringList findPrograms(const QStringList& folders = searchFolders());

// Lists a program: its interfaces, each interface's link types and options, within
// timeoutMs for all its calls together. Blocking: for a thread other than the window's.
// False with a one-line reason when the program hangs, crashes, fails or does not speak
// the protocol.
// cancel, if given, ends the listing soon once set (its program is killed).
bool listProgram(const QString& path, Program& program, QString* why, int timeoutMs = kListingTimeoutMs,
                 const std::atomic<bool>* cancel = nullptr);

// Every program listed, each on a thread of its own within its own timeoutMs; programs that
// fail are left out, each with one line in leftOut ("PATH: reason").
struct Discovery {
    std::vector<Program> programs;
    QStringList leftOut;
};
Discovery discover(const QStringList& programs, int timeoutMs = kListingTimeoutMs,
                   const std::atomic<bool>* cancel = nullptr);

// What the user chose: an option's value by its call ("--name"); a boolflag is on when its
// value is "true".
using Choices = QMap<QString, QString>;
// Checks the choices against the options: required ones given, numbers of their type and
// within their range, strings matching their validation, files that must exist there.
// Empty when good, else the first problem as a sentence.
QString checkChoices(const std::vector<Arg>& args, const Choices& choices);
// The arguments of a capture: --capture --extcap-interface IF --fifo FIFO and the options.
QStringList captureArguments(const QString& interfaceName, const std::vector<Arg>& args, const Choices& choices,
                             const QString& fifo);

}  // namespace extcap
