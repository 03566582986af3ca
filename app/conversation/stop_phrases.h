#pragma once
// Spoken or typed commands that end the current answer ("stopp") or switch hands-free listening off
// ("mikrofon aus"). Pure text rules, no widgets.
#include <QString>
#include <QStringList>

namespace orvel {

// Phrases that interrupt the current answer.
extern const QStringList STOP_WORDS;
// Phrases that switch continuous listening off.
extern const QStringList DEACTIVATE_WORDS;

// Every character that is neither a letter, digit, underscore nor white space becomes a blank; then
// trimmed, lower-cased and runs of white space collapsed to one blank.
QString normalize_command_text(const QString& text);

// True when the text is a stop phrase: equal to one (also with every blank removed from both sides),
// or containing a phrase of several words anywhere. One-word phrases match only the whole text.
bool _is_stop_command(const QString& text);
// True when the text equals or contains any deactivate phrase.
bool _is_deactivate_command(const QString& text);

}  // namespace orvel
