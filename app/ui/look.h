#pragma once
// The look of ORVEL in one place: palette, radii, sizes and the shared style sheets. Widgets use these
// names instead of writing colours or sizes of their own.
//
// Every constant is a compile-time character array (or number), so it can be used from any static
// initialiser and converts implicitly to QString, QColor and QLatin1String:
//   label->setStyleSheet(QString("color:%1;").arg(C_ACCENT));
//   QColor(C_ACCENT)
// This header includes nothing of Qt Widgets; logic code may use it too.

// The colour values are spelled once here and spliced into the style sheets below.
#define ORVEL_LOOK_OUTER_BG "#0a0b10"
#define ORVEL_LOOK_CARD_TOP "#111218"
#define ORVEL_LOOK_CARD_BOT "#0c0d12"
#define ORVEL_LOOK_CARD_BORDER "rgba(0,180,255,0.18)"
#define ORVEL_LOOK_TITLEBAR "#13151c"
#define ORVEL_LOOK_ACCENT "#00b4d8"
#define ORVEL_LOOK_ACCENT2 "#7c3aed"
#define ORVEL_LOOK_TEXT "rgba(255,255,255,0.88)"
#define ORVEL_LOOK_SUBTEXT "rgba(255,255,255,0.45)"
#define ORVEL_LOOK_CHAT_BG "rgba(255,255,255,0.03)"
#define ORVEL_LOOK_CARD_RADIUS "26"

namespace orvel {

// ---- Palette -----------------------------------------------------------------------------------
inline constexpr char C_OUTER_BG[] = ORVEL_LOOK_OUTER_BG;        // window background around the card
inline constexpr char C_CARD_TOP[] = ORVEL_LOOK_CARD_TOP;        // card gradient top; dialogs; menus
inline constexpr char C_CARD_BOT[] = ORVEL_LOOK_CARD_BOT;        // card gradient bottom
inline constexpr char C_CARD_BORDER[] = ORVEL_LOOK_CARD_BORDER;  // 1 px border of card, dialogs, menus, thumbnails
inline constexpr char C_TITLEBAR[] = ORVEL_LOOK_TITLEBAR;        // title bars and the navigation bar
inline constexpr char C_ACCENT[] = ORVEL_LOOK_ACCENT;            // logo letters, tooltip border, buttons, status
inline constexpr char C_ACCENT2[] = ORVEL_LOOK_ACCENT2;          // violet: the speak button's thinking gradient
inline constexpr char C_TEXT[] = ORVEL_LOOK_TEXT;                // ordinary text
inline constexpr char C_SUBTEXT[] = ORVEL_LOOK_SUBTEXT;          // secondary text in dialogs
inline constexpr char C_CHAT_BG[] = ORVEL_LOOK_CHAT_BG;          // image thumbnail in the preview strip
inline constexpr char APP_PANEL[] = "#2d3138";                   // ordinary styled buttons: background
inline constexpr char APP_BORDER[] = "#636b79";                  // ordinary styled buttons: border

// Accent button gradient start (top-left; the end is C_ACCENT).
inline constexpr char C_ACCENT_DEEP[] = "#004899";
// Camera dot while the camera is on.
inline constexpr char C_CAMERA_ON[] = "#22c55e";
// Caption buttons: glyph colour, hover fill of the close button (RGB) and of the others (white, alpha).
inline constexpr char C_CAPTION_GLYPH[] = "#94a3b8";
inline constexpr int CAPTION_CLOSE_HOVER_RGB[3] = {196, 43, 28};
inline constexpr int CAPTION_HOVER_ALPHA = 26;
// Card drop shadow: RGBA, blur radius and vertical offset.
inline constexpr int CARD_SHADOW_RGBA[4] = {0, 130, 255, 55};
inline constexpr int CARD_SHADOW_BLUR = 60;
inline constexpr int CARD_SHADOW_OFFSET_Y = 12;

// ---- Sizes -------------------------------------------------------------------------------------
inline constexpr int CARD_RADIUS = 26;                     // card, dialogs and their masks
inline constexpr int WINDOW_MASK_RADIUS = CARD_RADIUS + 16;  // the main window's own mask (42)
inline constexpr int WINDOW_OUTER_MARGIN = 14;             // space between the window edge and the card
inline constexpr int RESIZE_EDGE_THICKNESS = 8;            // the invisible resize strips
inline constexpr int TITLE_BAR_HEIGHT = 92;                // main window title bar
inline constexpr int DIALOG_TITLE_BAR_HEIGHT = 46;         // dialog title bar
inline constexpr int WINDOW_MIN_WIDTH = 636;
inline constexpr int WINDOW_MIN_HEIGHT = 680;
inline constexpr int STATUS_BLINK_MS = 480;                // status label blink period
inline constexpr int DIALOG_RECENTER_MS = 150;             // second centring pass of a dialog

// ---- Application identity ----------------------------------------------------------------------
inline constexpr char APP_NAME[] = "ORVEL";
inline constexpr char APP_VERSION[] = "1.2.0";
inline constexpr char APP_TITLE[] = "ORVEL: Lebendige Sprech-Begleitung";

// ---- Style sheets ------------------------------------------------------------------------------
// Tool tips: appended to several widgets' style sheets and set application-wide at start-up.
inline constexpr char TT[] =
    "QToolTip{background-color:#1a1b22;color:#ffffff;border:1px solid " ORVEL_LOOK_ACCENT
    ";border-radius:10px;padding:12px 16px;font-size:21px;}";

// Chat bubble scroll bar: 4 px on a transparent track, accent handle, no arrows.
inline constexpr char THIN_SCROLL[] =
    "QScrollBar:vertical{background:transparent;width:4px;margin:0px;border:none;}"
    "QScrollBar::handle:vertical{background:rgba(0,180,255,0.30);min-height:28px;border-radius:2px;}"
    "QScrollBar::handle:vertical:hover{background:rgba(0,180,255,0.55);}"
    "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0px;width:0px;border:none;"
    "background:none;}"
    "QScrollBar::up-arrow:vertical,QScrollBar::down-arrow:vertical{width:0px;height:0px;background:none;}"
    "QScrollBar::add-page:vertical,QScrollBar::sub-page:vertical{background:transparent;}";

// Dialogs and lists: 5 px, white handle, arrows and add/sub lines of zero size.
inline constexpr char THIN_SCROLLBAR_STYLE[] =
    "QScrollBar:vertical{background:transparent;width:5px;margin:0px;border:none;}"
    "QScrollBar:horizontal{background:transparent;height:5px;margin:0px;border:none;}"
    "QScrollBar::handle:vertical{background:rgba(255,255,255,0.25);min-height:28px;border-radius:2px;}"
    "QScrollBar::handle:horizontal{background:rgba(255,255,255,0.25);min-width:28px;border-radius:2px;}"
    "QScrollBar::handle:vertical:hover,QScrollBar::handle:horizontal:hover{"
    "background:rgba(255,255,255,0.40);}"
    "QScrollBar::add-line,QScrollBar::sub-line{width:0px;height:0px;border:none;background:none;}"
    "QScrollBar::up-arrow,QScrollBar::down-arrow,QScrollBar::left-arrow,QScrollBar::right-arrow{"
    "width:0px;height:0px;background:none;}"
    "QScrollBar::add-page,QScrollBar::sub-page{background:transparent;}";

// Set on every dialog: card background, thin accent border, rounded corners, white labels.
inline constexpr char DIALOG_STYLE[] =
    "QDialog{background:" ORVEL_LOOK_CARD_TOP ";border:1px solid " ORVEL_LOOK_CARD_BORDER
    ";border-radius:" ORVEL_LOOK_CARD_RADIUS "px;}"
    "QLabel{color:white;}";

// The main window's own background around the card.
inline constexpr char MAIN_WINDOW_STYLE[] = "QWidget#mainWindow{background:" ORVEL_LOOK_OUTER_BG ";}";

// The card (object name "card"): vertical gradient, rounded, thin accent border.
inline constexpr char CARD_STYLE[] =
    "QFrame#card{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,stop:0 " ORVEL_LOOK_CARD_TOP
    ",stop:1 " ORVEL_LOOK_CARD_BOT ");border-radius:" ORVEL_LOOK_CARD_RADIUS
    "px;border:1px solid " ORVEL_LOOK_CARD_BORDER ";}";

// Status label style after the colour: "color:" + colour + STATUS_STYLE_TAIL.
inline constexpr char STATUS_STYLE_TAIL[] =
    ";font-size:15px;letter-spacing:5px;font-weight:800;background:transparent;";

// ---- Stage, chat bubble, dock and navigation --------------------------------------------------
inline constexpr char C_STAGE_BG[] = "#000000";                       // behind the video
inline constexpr char C_HAIRLINE[] = "rgba(0,180,255,0.10)";          // separator, nav border, tab hover
inline constexpr char C_HINT_BG[] = "rgba(255,255,255,0.06)";         // frame-stepping hint label
inline constexpr char C_BUBBLE_BG[] = "rgba(12,15,20,0.82)";          // chat bubble
inline constexpr char C_BUBBLE_TEXT[] = "#F2F2F2";
inline constexpr char C_BUBBLE_BORDER[] = "rgba(0,180,216,0.28)";
inline constexpr char CHAT_FONT_FAMILY[] = "'Segoe UI',sans-serif";
inline constexpr char C_PREVIEW_BG[] = "rgba(0,180,216,0.07)";        // pending-picture strip
inline constexpr char C_PREVIEW_NAME[] = "rgba(255,255,255,0.65)";
inline constexpr char C_REMOVE_BG[] = "rgba(255,60,60,0.35)";         // the strip's remove button
inline constexpr char C_REMOVE_HOVER[] = "rgba(255,60,60,0.7)";
inline constexpr char C_MENU_SELECTED[] = "rgba(0,180,255,0.18)";     // context menus
inline constexpr char C_MENU_SEPARATOR[] = "rgba(255,255,255,0.10)";
inline constexpr int GRIP_FILL_RGBA[4] = {13, 26, 46, 235};           // chat height handle
// The overlay darkens the video towards the controls.
inline constexpr char STAGE_OVERLAY_STYLE[] =
    "QWidget#stageOverlay{background:qlineargradient(x1:0,y1:0,x2:0,y2:1,"
    "stop:0 rgba(12,15,20,0),stop:0.45 rgba(12,15,20,150),stop:1 rgba(12,15,20,235));}";
inline constexpr char C_MUTED_LABEL[] = "#94a3b8";                    // captions under dock items, idle tabs
inline constexpr char C_DOCK_BG[] = "rgba(13,26,46,0.88)";            // round dock items
inline constexpr char C_DOCK_BORDER[] = "rgba(0,180,216,0.45)";
inline constexpr char C_DOCK_HOVER[] = "rgba(0,180,216,0.22)";
inline constexpr char C_WHITE[] = "#ffffff";
// The red palette: the Text item while the input is open, the speak button while listening.
inline constexpr char C_RED_EDGE[] = "#FF3366";
inline constexpr char C_RED_TOP[] = "#FF1744";
inline constexpr char C_RED_BOTTOM[] = "#D50000";
// The blue palette of the speak button.
inline constexpr char C_BLUE_EDGE[] = "#00E5FF";
inline constexpr char C_BLUE_TOP[] = "#00B0FF";
inline constexpr char C_BLUE_BOTTOM[] = "#0072FF";
inline constexpr char C_NAV_ACTIVE[] = "#00E5FF";
inline constexpr char C_NAV_INACTIVE[] = "#94a3b8";
// Colours of the speak-button style strings (active, continuous, thinking).
inline constexpr char C_ACTIVE_DEEP[] = "#006600";
inline constexpr char C_ACTIVE[] = "#00cc44";
inline constexpr char C_CONT_DEEP[] = "#0055cc";
inline constexpr char C_CONT[] = "#0099ff";
inline constexpr char C_THINKING_DEEP[] = "#4400aa";

// Display scale factor for painted controls: max(1.0, logical DPI of the primary screen / 96);
// 1.0 when there is no screen to ask.
double display_scale_factor();

}  // namespace orvel

#undef ORVEL_LOOK_OUTER_BG
#undef ORVEL_LOOK_CARD_TOP
#undef ORVEL_LOOK_CARD_BOT
#undef ORVEL_LOOK_CARD_BORDER
#undef ORVEL_LOOK_TITLEBAR
#undef ORVEL_LOOK_ACCENT
#undef ORVEL_LOOK_ACCENT2
#undef ORVEL_LOOK_TEXT
#undef ORVEL_LOOK_SUBTEXT
#undef ORVEL_LOOK_CHAT_BG
#undef ORVEL_LOOK_CARD_RADIUS
