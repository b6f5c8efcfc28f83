/*
 * Decodes the program's arguments and sorts them by first character; an undecodable one keeps its
 * place as an empty string.
 */
#include "command_line.h"

#include <QStringDecoder>

QString TextFromArgument(const char *argument) {
    if (!argument || !*argument)
        return QString();
    // Stateless makes a sequence cut off at the argument's end an error instead of input awaiting
    // more.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8(QByteArrayView(argument));
    if (utf8.hasError())
        return QString();
    return text;
}

QStringList GetCommandLineArguments(int argc, char **argv) {
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments.append(TextFromArgument(argv[i]));
    return arguments;
}

SplitArguments SplitCommandLine(const QStringList &arguments) {
    SplitArguments split;
    for (const QString &argument : arguments) {
        // A lone "-" goes here too.
        if (argument.startsWith(QLatin1Char('-')))
            split.entryArguments.append(argument);
        else
            split.paths.append(argument);
    }
    return split;
}
