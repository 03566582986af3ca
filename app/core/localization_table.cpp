// The translation table. Every row carries its German and its English text, so both languages
// always hold the same keys.
#include "core/localization.h"

namespace orvel {

namespace {

// One interface text in both languages. The members are plain pointers to string literals, so a
// Row owns nothing and stays valid for the whole run. Rows are filled by position and all three
// members have the same type: with the German and the English text swapped, a row still compiles
// and shows the wrong language. A row that leaves out its last text gets a null en; make_table
// turns that into an empty string under an existing key, so TR returns the empty string and not
// the German text.
struct Row {
  // What callers pass to TR, compared exactly. It must be unique in ROWS, because the insert in
  // make_table replaces an earlier value and the later row would win. Texts that differ only in
  // their look have keys of their own: "save" gives "✔ Speichern", "btn_save" gives "Speichern". A
  // key without a row appears in the interface as itself, since TR returns the key when both
  // lookups miss.
  const char* key;
  // German text, and also the fallback: TR searches this column when the requested table lacks the
  // key. For a key that has a row, this happens only with a language code other than the two known
  // ones.
  const char* de;
  // English text, used only when the language is exactly "en". Wording that is the same in both
  // languages, as in "nav_chat", is still written out twice, because an omitted text would not
  // fall back to the German one.
  const char* en;
};

// German guide, the value of "info_html". The raw string ends at the first closing parenthesis
// followed by html and a quotation mark, so the text must not contain that sequence; other
// quotation marks and line breaks need no escaping. HTML rules still apply, so an ampersand is
// written as its entity. Sections are separated by a rule, and every paragraph carries its own
// colour, which a new one has to repeat. The hold times of 1 and 2 seconds are also written in the
// English guide and in both texts of "tooltip_speak", so a changed time has to be corrected in all
// of them.
const char* const INFO_HTML_DE = R"html(<div style="font-family:'Segoe UI'; font-size:19px; line-height:170%;">
<h1 style="color:#00b4d8; font-size:24px;">· ORVEL · Kurzanleitung</h1>

<h2 style="color:#00b4d8;">*** Kamera-Erkennung ***</h2>
<p style="color:#e0e0e0;">ORVEL sieht dich über die Kamera: Es schätzt dein Alter, deine Stimmung und deinen Gesichtsausdruck ein und reagiert auf deine Emotionen.</p>
<p style="color:#e0e0e0;">Es wird dabei kein Bild gespeichert. Über den Reiter <b>Kamera</b> schaltest du die Kamera ein oder aus.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Avatar wechseln ***</h2>
<p style="color:#e0e0e0;">Über den Reiter <b>Avatare</b> öffnest du die Avatar-Auswahl. Die Stimme wechselt passend zum gewählten Avatar mit.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Features ***</h2>
<p style="color:#e0e0e0;"><b>Gesichtserkennung:</b> ORVEL erkennt bekannte Gesichter wieder und spricht dich mit deinem Namen an.</p>
<p style="color:#e0e0e0;"><b>Stimmerkennung:</b> ORVEL hört an deiner Stimme, ob ein Mann oder eine Frau mit ihm spricht.</p>
<p style="color:#e0e0e0;"><b>Wake-Word:</b> Läuft ORVEL im Tray, sag einfach „ORVEL“ – das Fenster öffnet sich von selbst.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Sprechen ***</h2>
<p style="color:#e0e0e0;">Ein Klick auf den Sprech-Button startet den Sprachmodus. 2 Sekunden halten startet das Freisprechen.</p>
<p style="color:#e0e0e0;">Während einer Sitzung 1 Sekunde halten schaltet das Mikrofon stumm – das geht auch mit Strg+M.</p>
<p style="color:#e0e0e0;">Ein Rechtsklick auf das Video öffnet die Stimmen-Auswahl.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Sprechzeit ***</h2>
<p style="color:#e0e0e0;">Solange ORVEL verbunden ist, siehst du oben links die laufende Sprechzeit.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Senden ***</h2>
<p style="color:#e0e0e0;">Der Button <b>Text</b> öffnet das Eingabefeld in der Sprechblase. Mit Enter sendest du deine Nachricht.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Bild oder Datei anhängen ***</h2>
<p style="color:#e0e0e0;">Über den Button <b>Anhang</b> oder per Drag &amp; Drop hängst du ein Bild oder eine Datei an. Ein Bild geht sofort an ORVEL, und ORVEL sagt dir, was darauf zu sehen ist.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Chatverlauf ***</h2>
<p style="color:#e0e0e0;">Ein Klick auf den Reiter <b>Chat</b> blendet die Sprechblase ein oder aus – ein Doppelklick auf das Video macht dasselbe.</p>
<p style="color:#e0e0e0;">Ein Rechtsklick auf den Reiter öffnet den Chatverlauf. Ziehst du die Lasche oben an der Sprechblase nach oben, wird der Chat größer.</p>
<p style="color:#e0e0e0;">Im Chatverlauf kannst du Verläufe speichern, kopieren, löschen und wieder laden.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Kontext ***</h2>
<p style="color:#e0e0e0;">ORVEL merkt sich deinen Namen und frühere Nachrichten und greift sie im Gespräch wieder auf.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Übergänge ***</h2>
<p style="color:#e0e0e0;">In der Avatar-Auswahl stellst du ein, wie das Video zwischen Zuhören (Idle) und Sprechen (Talk) wechselt: kein Übergang, Cross-fade weich, mittel oder langsam oder Fade über Schwarz.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Einstellungen ***</h2>
<p style="color:#e0e0e0;">Der Reiter <b>Einstellungen</b> öffnet alle Einstellungen von ORVEL.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Option Tray ***</h2>
<p style="color:#e0e0e0;">Du entscheidest, ob das X ORVEL in den Tray minimiert – ORVEL läuft dann im Hintergrund weiter – oder ob es ORVEL beendet.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Sprache ***</h2>
<p style="color:#e0e0e0;">In den Einstellungen stellst du die App-Sprache auf Deutsch oder Englisch.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Länder Sprachen / Stimmen Auswahl ***</h2>
<p style="color:#e0e0e0;">ORVEL antwortet in der Sprache, in der du mit ihm sprichst.</p>
<p style="color:#e0e0e0;">Mit einem Rechtsklick auf das Video wählst du eine andere Stimme. Standard ist die weibliche Stimme Jennifer.</p>
<hr style="background-color:#2a2a2a; border:none; height:1px;">

<h2 style="color:#00b4d8;">*** Info erneut lesen ***</h2>
<p style="color:#e0e0e0;">Diese Kurzanleitung findest du jederzeit wieder unter dem Reiter <b>Einstellungen</b> → Kurzanleitung.</p>
</div>)html";

// English guide under the same key. It is a text of its own and not a line-by-line translation: it
// uses lists where the German one uses paragraphs, has other font sizes and heading colours, and
// orders its topics differently. The stop commands and the window section with F11 stand only
// here, while the app language has a section only in the German guide. When a feature changes,
// search each guide separately for the places that mention it. Both guides must be defined before
// ROWS, whose last row takes their pointers.
const char* const INFO_HTML_EN = R"html(<div style="font-family:'Segoe UI'; font-size:20px; line-height:160%;">
<h2 style="color:#00b4ff;">📷 Camera Recognition</h2>
<ul>
<li>ORVEL sees you through the camera, estimates your age, mood and facial expression and reacts to your emotions.</li>
<li>No picture is ever stored.</li>
<li>The <b>Camera</b> tab turns the camera on or off.</li>
</ul>

<h2 style="color:#ffffff;">Chat</h2>
<ul>
<li>Click the <b>Chat</b> tab to show or hide the chat bubble; double-clicking the video does the same.</li>
<li>Right-click the <b>Chat</b> tab to open the chat history: save, copy, delete and reload sessions.</li>
<li>Drag the tab at the top centre of the bubble upwards to enlarge the chat.</li>
<li>ORVEL remembers your name and earlier messages.</li>
</ul>

<h2 style="color:#ffffff;">Voice</h2>
<ul>
<li>Short click on the speak button: speak once.</li>
<li>During a session hold 1 sec: mute the microphone (also Ctrl+M).</li>
<li>Hold 2 sec: continuous listening – say “deactivate” to stop it.</li>
<li>Stop commands: “stop”, “stopp” or “halt”.</li>
<li>A stop command or a new question interrupts ORVEL at once.</li>
<li>ORVEL answers in the language you speak; the default voice is the female voice Jennifer.</li>
</ul>

<h2 style="color:#ffffff;">Talk time</h2>
<ul>
<li>While ORVEL is connected, the running talk time is shown at the top left.</li>
</ul>

<h2 style="color:#ffffff;">Emojis &amp; Attachments</h2>
<ul>
<li>The <b>Text</b> button opens the input in the bubble; Enter sends, emojis are welcome.</li>
<li>Attach a picture or file with the <b>Attach</b> button, by drag &amp; drop or by pasting – a picture goes to ORVEL at once.</li>
</ul>

<h2 style="color:#ffffff;">Avatar &amp; Voice</h2>
<ul>
<li>The <b>Avatars</b> tab opens the avatar picker; the voice follows the avatar.</li>
<li>Right-click the video to choose another voice.</li>
<li>The picker also sets the video transition between idle and talk.</li>
</ul>

<h2 style="color:#ffffff;">Window</h2>
<ul>
<li>Drag the window edges to resize it.</li>
<li>F11 keeps the window always on top.</li>
<li>Double-click the title bar to maximise the window.</li>
</ul>

<h2 style="color:#ffffff;">Tray</h2>
<ul>
<li>In the settings you can choose to minimise ORVEL to the tray instead of closing it.</li>
<li>Double-click the tray icon to open the window again.</li>
<li>Or say “ORVEL” or “open chat”: the window opens and hands-free mode starts.</li>
</ul>
</div>)html";

// The single source of both language tables; a new text needs only a row here, since the array
// size and the loop in make_table follow the rows. Their order has no effect as long as the keys
// are unique. Neighbouring literals without a comma form one text, which is how the long tooltips
// are split over several source lines. The comma between the German and the English text therefore
// matters: without it the two merge into the German one and the English pointer stays null. The
// array holds only constant addresses, so it is ready before any code runs.
const Row ROWS[] = {
    {"ready", "BEREIT", "READY"},
    {"listening", "HÖRT ZU", "LISTENING"},
    {"speak_start", "Sprechen starten", "Start speaking"},
    {"dock_text", "Text", "Text"},
    {"dock_attach", "Anhang", "Attach"},
    {"nav_avatars", "Avatare", "Avatars"},
    {"nav_camera", "Kamera", "Camera"},
    {"tooltip_nav_camera", "Kamera ein- oder ausschalten", "Turn camera on or off"},
    {"tooltip_nav_chat", "Klick: Sprechblase ein-/ausblenden\nRechtsklick: Chatverlauf öffnen",
     "Click: show/hide chat bubble\nRight-click: open chat history"},
    {"nav_chat", "Chat", "Chat"},
    {"nav_settings", "Einstellungen", "Settings"},
    {"speak_listening", "Bitte sprechen ...", "🎤 Please speak"},
    {"speak_continuous", "Freisprechen Aktiv", "🎤 Free Speech Active"},
    {"speak_thinking", "💭 ORVEL antwortet...", "💭 ORVEL is answering..."},
    {"text_input", "Texteingabe", "Type a message"},
    {"cancel", "Abbrechen", "Cancel"},
    {"save", "✔ Speichern", "✔ Save"},
    {"saved", "Gespeichert", "Saved"},
    {"tray_tooltip", "ORVEL – Lebendige Sprech-Begleitung", "ORVEL – Living Speech Companion"},
    {"tray_open", "🟢  ORVEL öffnen", "🟢  Open ORVEL"},
    {"tray_settings", "⚙  Einstellungen", "⚙  Settings"},
    {"tray_sleep", "😴  Schlafen", "😴  Sleep"},
    {"tray_wake", "🟢  Aufwachen", "🟢  Wake up"},
    {"tray_quit", "✖  Beenden", "✖  Quit"},
    {"tray_sleeping", "ORVEL – schläft 😴", "ORVEL – sleeping 😴"},
    {"wakeup", "Ich bin wieder da – was kann ich für dich tun?", "I'm back – what can I do for you?"},
    {"lang_label", "App-Sprache", "App language"},
    {"lang_de", "German", "German"},
    {"lang_en", "English", "English"},
    {"tooltip_video", "Doppelklick: Chat ein-/ausblenden\nRechtsklick: Stimme wählen",
     "Double-click: Show/hide chat\nRight-click: Choose voice"},
    {"tooltip_chat",
     "Doppelklick: Wort markieren zum Kopieren\nRechtsklick: Schriftgröße ändern\nSTRG+ENTF: Neuer Verlauf\n"
     "Lasche oben in der Mitte nach oben ziehen: Chat vergrößern",
     "Double-click: Select word to copy\nRight-click: Change font size\nCTRL+DEL: New session\n"
     "Drag the tab at the top centre upwards: enlarge chat"},
    {"tooltip_grip", "Nach oben ziehen: Chat vergrößern\nNach unten ziehen: Chat verkleinern",
     "Drag up: enlarge chat\nDrag down: shrink chat"},
    {"tooltip_speak",
     "Kurzer Klick: Sprechen starten / beenden\nIn der Sitzung 1 Sek. halten: Mikrofon stumm\n"
     "Ohne Sitzung 2 Sek. halten: Dauerhören",
     "Short click: start / stop speaking\nDuring a session hold 1 sec: mute microphone\n"
     "Without a session hold 2 sec: continuous"},
    {"tooltip_attach", "Datei anhängen", "Attach file"},
    {"tooltip_send", "Nachricht senden", "Send message"},
    {"settings_title", "⚙  Einstellungen", "⚙  Settings"},
    {"tray_cb1",
     "Im Tray minimieren statt beenden\n(X schließt das Fenster nicht, ORVEL läuft im Hintergrund weiter)",
     "Minimize to tray instead of closing\n(X keeps ORVEL running in background)"},
    {"tray_cb2", "ORVEL automatisch mit Windows starten\n(ORVEL erscheint beim PC-Start direkt im Tray)",
     "Start ORVEL automatically with Windows\n(ORVEL appears in tray on PC start)"},
    {"tray_cb3",
     "Wake-Befehl aktivieren: Sag 'ORVEL' – das Fenster öffnet sich automatisch\n"
     "(ORVEL hört passiv zu wenn es im Tray läuft)",
     "Enable Wake command: Say 'ORVEL' – the window opens automatically\n"
     "(ORVEL listens passively while in the tray)"},
    {"close", "Schließen", "Close"},
    {"info_title", "ORVEL Funktionen", "ORVEL Features"},
    {"info_intro", "Die wichtigsten Funktionen von ORVEL auf einen Blick.",
     "The most important features of ORVEL at a glance."},
    {"btn_refresh", "Aktualisieren", "Refresh"},
    {"btn_apply", "Übernehmen", "Apply"},
    {"btn_save", "Speichern", "Save"},
    {"avatar_folder_select", "Avatar-Ordner auswählen", "Select avatar folder"},
    {"dlg_avatar", "Avatar wählen", "Choose avatar"},
    {"dlg_voice", "Stimme wählen", "Choose voice"},
    {"dlg_settings", "Einstellungen", "Settings"},
    {"dlg_delete", "Löschen", "Delete"},
    {"dlg_delete_history", "Verlauf/Verläufe löschen?", "Delete session(s)?"},
    {"dlg_preset_save", "Preset speichern", "Save preset"},
    {"dlg_preset_name", "Name für dieses Preset:", "Name for this preset:"},
    {"dlg_preset_rename", "Umbenennen", "Rename"},
    {"dlg_preset_rename_msg", "Neuer Name für", "New name for"},
    {"dlg_preset_delete", "Preset löschen?", "Delete preset?"},
    {"voice_installed", "Installierte Stimmen", "Installed voices"},
    {"tts_unavailable", "🔇 Sprachausgabe nicht verfügbar – die Antwort steht im Chat.",
     "🔇 Speech output unavailable – the answer is in the chat."},
    {"avatar_title", "Wähle einen Avatar", "Choose an avatar"},
    {"avatar_folder_label", "Ordner:", "Folder:"},
    {"setup_title", "ORVEL Einrichtung", "ORVEL Setup"},
    {"setup_question", "Wie soll ORVEL starten?", "How should ORVEL start?"},
    {"setup_desc",
     "Du kannst ORVEL so einrichten dass es immer im Hintergrund läuft\nund über das Tray-Icon geöffnet werden kann.",
     "You can set up ORVEL to always run in the background\nand be opened via the tray icon."},
    {"setup_note", "Diese Einstellung kann später in den App-Einstellungen geändert werden.",
     "This setting can be changed later in the app settings."},
    {"tray_bg_msg", "Läuft im Hintergrund.\nDoppelklick auf das Tray-Icon\noder sage 'ORVEL' um das Fenster zu öffnen.",
     "Running in background.\nDouble-click the tray icon\nor say 'ORVEL' to open the window."},
    {"avatar_transition", "Video-Übergang (Idle ↔ Talk):", "Video transition (Idle ↔ Talk):"},
    {"avatar_disable", "🗑 Avatar löschen", "🚫 Disable avatar"},
    {"avatar_disabled_list", "⬇️ Standard Avatare laden", "🗒 Disabled avatars"},
    {"fade_none", "Kein Übergang", "No transition"},
    {"fade_soft", "Cross-fade weich", "Cross-fade soft"},
    {"fade_medium", "Cross-fade mittel", "Cross-fade medium"},
    {"fade_slow", "Cross-fade langsam", "Cross-fade slow"},
    {"fade_black", "Fade über Schwarz", "Fade to black"},
    {"history_title", "Chatverlauf verwalten", "Manage chat history"},
    {"history_sub", "Speichere, lade oder lösche Chatverläufe.", "Save, load or delete chat sessions."},
    {"history_fontsize", "Schriftgröße", "Font size"},
    {"history_save_current", "Aktuellen Verlauf speichern", "Save current session"},
    {"history_delete_current", "Aktuellen Verlauf löschen", "Delete current session"},
    {"history_saved", "Gespeicherte Verläufe", "Saved sessions"},
    {"history_select_all", "Alle auswählen", "Select all"},
    {"history_preview", "Vorschau", "Preview"},
    {"history_delete_selected", "Auswahl löschen", "Delete selected"},
    {"history_empty", "Kein gespeicherter Verlauf vorhanden.", "No saved session available."},
    {"info_html", INFO_HTML_DE, INFO_HTML_EN},
};

// Builds the table of one language by taking the same column from every row. The row "cancel"
// gives "Abbrechen" when german is true and "Cancel" when it is false. Both calls walk the same
// rows, so the two tables have equal key sets, and a key missing in one is missing in the other.
QHash<QString, QString> make_table(bool german) {
  QHash<QString, QString> table;
  for (const Row& row : ROWS) {
    // The literals must reach this point as UTF-8 bytes, so the source has to be saved and
    // compiled that way. Read as Latin-1, the "Ö" in "HÖRT ZU", which is two bytes, would become
    // two wrong characters. The decoded strings are copies and no longer depend on the row.
    table.insert(QString::fromUtf8(row.key), QString::fromUtf8(german ? row.de : row.en));
  }
  return table;
}

}  // namespace

// Hands out a reference to one of three tables that live until the program ends, so callers may
// keep it without copying. The tables are built on the first call, and C++ makes other threads
// wait until each one is finished. Nothing changes them afterwards, so lookups from several
// threads need no lock; this holds only while the tables stay const.
const QHash<QString, QString>& translation_table(const QString& lang) {
  // The first call decodes the texts of both languages, whichever one was asked for; later calls
  // only compare the code. A language change at run time therefore builds nothing new.
  static const QHash<QString, QString> de = make_table(true);
  static const QHash<QString, QString> en = make_table(false);
  // Static because the function returns a reference: a local empty table would be gone before the
  // caller could search it.
  static const QHash<QString, QString> none;
  // The comparison is exact and case-sensitive. "DE" or "de-DE" matches neither code and gets the
  // empty table; TR("cancel", "DE") still shows "Abbrechen", but through its fallback.
  if (lang == QLatin1String("de")) return de;
  if (lang == QLatin1String("en")) return en;
  // Falling back to German is left to TR, so a caller that reads the table directly can recognise
  // an unknown code by the empty result.
  return none;
}

}  // namespace orvel
