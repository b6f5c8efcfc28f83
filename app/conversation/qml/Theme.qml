pragma Singleton
import QtQml
import QtQuick
import Tolvia.Fonts

// The one theme of the app: both constant sets of the brand colours (`Signal`), the neutral
// colours and the colour-scheme roles of both brightnesses, the type scale and the looks of the
// components. Qt's Material style draws Material 2; these constants sit on top of it.
//
// `dark` chooses the brightness. A change animates the scheme over 200 ms; the brand colours do
// not blend: the old set holds until half of it and the new one after. An Item, not a QtObject,
// so that it can hold the animations and the timer of the switch.
Item {
    id: theme

    property bool dark: true
    // The brand set in use; it follows `dark` at half of the switch.
    property bool signalDark: true
    property SignalSet signalSet: signalDark ? darkSignal : lightSignal
    readonly property int switchMs: 200

    // Takes the brightness at once, without the animation (the first frame of the app).
    function snap(value: bool) {
        theme._snapping = true;
        theme.dark = value;
        theme.signalDark = value;
        theme._snapping = false;
    }

    // The content column: every screen's rows, bars and fields keep to one centred column of
    // at most this width, so that a wide window does not stretch a line across the screen.
    readonly property int contentWidth: 720
    // The side padding that keeps content in that column.
    function readable(windowWidth: real, inset: real): real {
        return inset + Math.max(0, (windowWidth - contentWidth) / 2);
    }

    property bool _snapping: false
    // How far the scheme is from the previous brightness to the current one, 0 to 1.
    property real _progress: 1
    onDarkChanged: {
        if (_snapping) {
            _switch.stop();
            _flip.stop();
            _progress = 1;
            return;
        }
        _switch.restart();
        _flip.restart();
    }
    NumberAnimation {
        id: _switch
        target: theme
        property: "_progress"
        from: 0
        to: 1
        duration: theme.switchMs
        easing.type: Easing.Linear
    }
    function _blend(light: color, dark: color): color {
        const from = theme.dark ? light : dark;
        const to = theme.dark ? dark : light;
        const t = theme._progress;
        return Qt.rgba(from.r + (to.r - from.r) * t, from.g + (to.g - from.g) * t,
                       from.b + (to.b - from.b) * t, from.a + (to.a - from.a) * t);
    }
    Timer {
        id: _flip
        interval: theme.switchMs / 2
        onTriggered: theme.signalDark = theme.dark
    }

    readonly property string bodyFamily: "Inter"
    // Every icon of the app comes from the Material icon font, by its ligature name.
    // Asking for it registers the app's fonts, Inter and Space Grotesk with it.
    readonly property string iconFamily: AppFonts.iconFamily
    readonly property string headingFamily: "Space Grotesk"

    // Type scale: headings in Space Grotesk with letter spacing -0.3, the rest in Inter. Every style
    // names its capitalisation, because a control's font inherits whatever a style leaves unset and
    // Qt's Material style sets button and tab labels in capitals.
    readonly property font displayLarge: Qt.font({ family: headingFamily, weight: Font.Bold, pixelSize: 57, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font displayMedium: Qt.font({ family: headingFamily, weight: Font.Bold, pixelSize: 45, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font displaySmall: Qt.font({ family: headingFamily, weight: Font.Bold, pixelSize: 36, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font headlineLarge: Qt.font({ family: headingFamily, weight: Font.Bold, pixelSize: 32, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font headlineMedium: Qt.font({ family: headingFamily, weight: Font.Bold, pixelSize: 28, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font headlineSmall: Qt.font({ family: headingFamily, weight: Font.DemiBold, pixelSize: 24, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font titleLarge: Qt.font({ family: headingFamily, weight: Font.DemiBold, pixelSize: 22, letterSpacing: -0.3, capitalization: Font.MixedCase })
    readonly property font titleMedium: Qt.font({ family: bodyFamily, weight: Font.DemiBold, pixelSize: 16, capitalization: Font.MixedCase })
    readonly property font titleSmall: Qt.font({ family: bodyFamily, weight: Font.DemiBold, pixelSize: 14, capitalization: Font.MixedCase })
    readonly property font bodyLarge: Qt.font({ family: bodyFamily, weight: Font.Normal, pixelSize: 16, capitalization: Font.MixedCase })
    readonly property font bodyMedium: Qt.font({ family: bodyFamily, weight: Font.Normal, pixelSize: 14, capitalization: Font.MixedCase })
    readonly property font bodySmall: Qt.font({ family: bodyFamily, weight: Font.Normal, pixelSize: 12, capitalization: Font.MixedCase })
    readonly property font labelLarge: Qt.font({ family: bodyFamily, weight: Font.Medium, pixelSize: 14, capitalization: Font.MixedCase })
    readonly property font labelMedium: Qt.font({ family: bodyFamily, weight: Font.Medium, pixelSize: 12, capitalization: Font.MixedCase })
    readonly property font labelSmall: Qt.font({ family: bodyFamily, weight: Font.Medium, pixelSize: 11, capitalization: Font.MixedCase })
    // Labels of filled buttons, floating action buttons and the selected tab: label large at 600.
    readonly property font strongLabel: Qt.font({ family: bodyFamily, weight: Font.DemiBold, pixelSize: 14, capitalization: Font.MixedCase })
    // Captions in capitals, spaced out: section headings, the caption of a card or a screen.
    readonly property font overline: Qt.font({ family: bodyFamily, weight: Font.Medium, pixelSize: 12, letterSpacing: 1.2, capitalization: Font.AllUppercase })
    // The name at the top of a chat.
    readonly property font chatTitle: Qt.font({ family: headingFamily, weight: Font.DemiBold, pixelSize: 18, capitalization: Font.MixedCase })
    // The wordmark at the top of the chats.
    readonly property font homeWordmark: Qt.font({ family: headingFamily, weight: Font.Bold, pixelSize: 30, letterSpacing: -0.8, capitalization: Font.MixedCase })
    // The digits of the lock screen's keypad.
    readonly property font keypadDigit: Qt.font({ family: headingFamily, weight: Font.DemiBold, pixelSize: 26, capitalization: Font.MixedCase })
    // A pairing code to compare by eye, its figures spaced out.
    readonly property font pairingCode: Qt.font({ family: headingFamily, weight: Font.DemiBold, pixelSize: 34, letterSpacing: 4, capitalization: Font.MixedCase })
    // Emoji in colour: the reactions to pick from, and those on a message.
    readonly property string emojiFamily: "Noto Color Emoji"
    readonly property font reactionPick: Qt.font({ family: emojiFamily, pixelSize: 24 })
    // The reactions along the top of a message's right-click menu, a row of a menu's height.
    readonly property font reactionMenu: Qt.font({ family: emojiFamily, pixelSize: 20 })
    // The label of the big talk button, in capitals.
    readonly property font talkLabel: Qt.font({ family: bodyFamily, weight: Font.Bold, pixelSize: 13, letterSpacing: 1.2, capitalization: Font.AllUppercase })

    // Component looks. Values that are one and the same in both brightnesses are written out; the
    // others are the scheme's roles and so blend with it when the brightness changes.
    readonly property color buttonFill: "#FFC6F432"
    readonly property color buttonContent: "#FF0B0F0E"
    readonly property int buttonMinWidth: 64
    readonly property int buttonMinHeight: 48
    // What disabled content keeps of its colour where no disabled colour of its own is given.
    readonly property real disabledOpacity: 0.38
    readonly property int cardRadius: 24
    readonly property int sheetRadius: 28
    readonly property int dialogRadius: 28
    readonly property int menuRadius: 18
    readonly property int fieldRadius: 26
    readonly property real fieldBorder: 1
    readonly property real fieldFocusBorder: 1.5
    // The ring round a row that has the keyboard focus but shows no control of its own to light
    // (a message of a chat): the accent, as a field's focused outline.
    readonly property real focusRingWidth: 2
    readonly property color focusRing: primary
    readonly property int messageRadius: 16
    readonly property int sheetMaxWidth: 520
    // The room a list leaves below its last row for a floating button (56 px, at most 16 px
    // above the bottom) and a gap, so that the button never covers the last row's controls.
    readonly property int fabClearance: 56 + 16 + 16
    readonly property int messageMs: 4000
    readonly property color messageFill: dark ? "#FF1C2523" : "#FF111614"
    readonly property color messageText: "#FFECF2EF"
    readonly property color messageAction: "#FFC6F432"
    readonly property color badgeFill: "#FFC6F432"
    readonly property color badgeText: "#FF0B0F0E"
    // The stacking of the window's overlay, bottom to top: the floating cards (a browser asking
    // to pair); the sheets, dialogs and menus at 0, so that their dimming covers a card; the
    // short messages; the lock; and the call, which stays usable while the app is locked.
    readonly property int cardLayer: -1
    readonly property int messageLayer: 900
    readonly property int lockLayer: 2000
    readonly property int callLayer: 3000
    // The dimming behind sheets, dialogs and other modal layers.
    readonly property color barrier: Qt.rgba(0, 0, 0, 0.54)
    // Icons at the start of list rows.
    readonly property color rowIcon: surfaceVariantContent
    // The ticks of a message read, and the mark of one that failed, on either bubble.
    readonly property color readMark: "#FF1552A0"
    readonly property color failedMark: "#FFF44336"
    // Selected text in fields and selectable texts.
    readonly property color selection: alpha(primary, 0.4)
    // The highlight of a message a search or a quote jumped to.
    readonly property color foundMessage: alpha(signalSet.lime, 0.18)

    // The views that are dark in either theme: the call and walkie-talkie views and the pages
    // that show a picture or a video full-size. Their content is white, at full strength for
    // titles and icons and softened for what is said about them.
    readonly property color onMedia: "#FFFFFFFF"
    readonly property color onMediaSoft: alpha(onMedia, 0.7)
    readonly property color onMediaStrong: alpha(onMedia, 0.85)
    // The faint disc of a plain round button and the faint fill of a tile without a picture.
    readonly property color mediaControl: alpha(onMedia, 0.14)
    readonly property color mediaTile: alpha(onMedia, 0.06)
    // Thin white lines over pictures: a frame, a hairline, a track.
    readonly property color mediaLine: alpha(onMedia, 0.12)
    readonly property color mediaFrame: alpha(onMedia, 0.35)
    // Black over pictures: behind captions and bars, under text, and the parts a crop leaves out.
    readonly property color mediaShade: alpha(scrim, 0.55)
    readonly property color mediaMask: alpha(scrim, 0.65)
    // A panel of text that stays readable over a picture.
    readonly property color mediaPanel: Qt.rgba(0.07, 0.09, 0.09, 0.82)
    // The call screen's backdrop: near black, lit from above the middle.
    readonly property color callGround: "#FF07090A"
    readonly property color callGlow: "#FF1D2A26"
    readonly property color callGlowMid: "#FF0E1513"
    // The hang-up buttons: the theme's danger red that white stands on.
    readonly property color hangUp: lightSignal.danger

    // `colour` at the share of its opacity that disabled content keeps.
    function faded(colour: color): color {
        return Qt.rgba(colour.r, colour.g, colour.b, colour.a * disabledOpacity);
    }
    // The colour `share` of the way from `from` to `to`.
    function mix(from: color, to: color, share: real): color {
        return Qt.rgba(from.r + (to.r - from.r) * share, from.g + (to.g - from.g) * share,
                       from.b + (to.b - from.b) * share, from.a + (to.a - from.a) * share);
    }
    // `colour` at `opacity`, for tracks, tints and shades made from a colour of the theme.
    function alpha(colour: color, opacity: real): color {
        return Qt.rgba(colour.r, colour.g, colour.b, opacity);
    }

    property SignalSet darkSignal: SignalSet {
        lime: "#FFC6F432"
        ink: "#FF0B0F0E"
        accent: "#FFC6F432"
        card: "#FF121817"
        line: "#FF222C2A"
        bubbleOut: "#FFC6F432"
        bubbleOutContent: "#FF0B0F0E"
        bubbleIn: "#FF161D1B"
        mutedText: "#FF9AA7A3"
        danger: "#FFFF8A80"
        dangerSoft: "#FF2A1413"
        info: "#FF9BE7FF"
    }
    property SignalSet lightSignal: SignalSet {
        lime: "#FFC6F432"
        ink: "#FF0B0F0E"
        accent: "#FF4A6600"
        card: "#FFFFFFFF"
        line: "#FFE1E6DD"
        bubbleOut: "#FFC6F432"
        bubbleOutContent: "#FF0B0F0E"
        bubbleIn: "#FFFFFFFF"
        mutedText: "#FF5C6862"
        danger: "#FFC62828"
        dangerSoft: "#FFFDECEA"
        info: "#FF1565C0"
    }
    property SchemeSet darkScheme: SchemeSet {
        background: "#FF0B0F0E"
        text: "#FFECF2EF"
        raised: "#FF161D1B"
        highest: "#FF1C2523"
        primary: "#FFC6F432"
        primaryContent: "#FF0B0F0E"
        primaryContainer: "#FF2B3A0C"
        primaryContainerContent: "#FFC6F432"
        secondary: "#FF9AA7A3"
        secondaryContent: "#FF0B0F0E"
        secondaryContainer: "#FF1C2523"
        secondaryContainerContent: "#FFECF2EF"
        tertiary: "#FF9BE7FF"
        tertiaryContent: "#FF0B0F0E"
        error: "#FFFF8A80"
        errorContent: "#FF2A0000"
        errorContainer: "#FF2A1413"
        errorContainerContent: "#FFFF8A80"
        surface: "#FF0B0F0E"
        surfaceContent: "#FFECF2EF"
        surfaceContainerLowest: "#FF0B0F0E"
        surfaceContainerLow: "#FF0F1413"
        surfaceContainer: "#FF121817"
        surfaceContainerHigh: "#FF161D1B"
        surfaceContainerHighest: "#FF1C2523"
        surfaceVariantContent: "#FF9AA7A3"
        outline: "#FF34413E"
        outlineVariant: "#FF222C2A"
        shadow: "#FF000000"
        scrim: "#FF000000"
        inverseSurface: "#FFECF2EF"
        inverseSurfaceContent: "#FF0B0F0E"
        inversePrimary: "#FFC6F432"
    }
    property SchemeSet lightScheme: SchemeSet {
        background: "#FFF4F6F1"
        text: "#FF111614"
        raised: "#FFFFFFFF"
        highest: "#FFE9EDE6"
        primary: "#FF4A6600"
        primaryContent: "#FFFFFFFF"
        primaryContainer: "#FFE6F9A8"
        primaryContainerContent: "#FF2B3A00"
        secondary: "#FF5C6862"
        secondaryContent: "#FFF4F6F1"
        secondaryContainer: "#FFE7ECE4"
        secondaryContainerContent: "#FF111614"
        tertiary: "#FF1565C0"
        tertiaryContent: "#FFF4F6F1"
        error: "#FFC62828"
        errorContent: "#FFFFFFFF"
        errorContainer: "#FFFDECEA"
        errorContainerContent: "#FFC62828"
        surface: "#FFF4F6F1"
        surfaceContent: "#FF111614"
        surfaceContainerLowest: "#FFF4F6F1"
        surfaceContainerLow: "#FFF9FAF7"
        surfaceContainer: "#FFFFFFFF"
        surfaceContainerHigh: "#FFFFFFFF"
        surfaceContainerHighest: "#FFE9EDE6"
        surfaceVariantContent: "#FF5C6862"
        outline: "#FFC5CDC2"
        outlineVariant: "#FFE1E6DD"
        shadow: "#FF000000"
        scrim: "#FF000000"
        inverseSurface: "#FF111614"
        inverseSurfaceContent: "#FFF4F6F1"
        inversePrimary: "#FFC6F432"
    }

    // The scheme in use, animated between the two brightnesses.
    readonly property color background: _blend(lightScheme.background, darkScheme.background)
    readonly property color text: _blend(lightScheme.text, darkScheme.text)
    readonly property color raised: _blend(lightScheme.raised, darkScheme.raised)
    readonly property color highest: _blend(lightScheme.highest, darkScheme.highest)
    readonly property color primary: _blend(lightScheme.primary, darkScheme.primary)
    readonly property color primaryContent: _blend(lightScheme.primaryContent, darkScheme.primaryContent)
    readonly property color primaryContainer: _blend(lightScheme.primaryContainer, darkScheme.primaryContainer)
    readonly property color primaryContainerContent: _blend(lightScheme.primaryContainerContent, darkScheme.primaryContainerContent)
    readonly property color secondary: _blend(lightScheme.secondary, darkScheme.secondary)
    readonly property color secondaryContent: _blend(lightScheme.secondaryContent, darkScheme.secondaryContent)
    readonly property color secondaryContainer: _blend(lightScheme.secondaryContainer, darkScheme.secondaryContainer)
    readonly property color secondaryContainerContent: _blend(lightScheme.secondaryContainerContent, darkScheme.secondaryContainerContent)
    readonly property color tertiary: _blend(lightScheme.tertiary, darkScheme.tertiary)
    readonly property color tertiaryContent: _blend(lightScheme.tertiaryContent, darkScheme.tertiaryContent)
    readonly property color error: _blend(lightScheme.error, darkScheme.error)
    readonly property color errorContent: _blend(lightScheme.errorContent, darkScheme.errorContent)
    readonly property color errorContainer: _blend(lightScheme.errorContainer, darkScheme.errorContainer)
    readonly property color errorContainerContent: _blend(lightScheme.errorContainerContent, darkScheme.errorContainerContent)
    readonly property color surface: _blend(lightScheme.surface, darkScheme.surface)
    readonly property color surfaceContent: _blend(lightScheme.surfaceContent, darkScheme.surfaceContent)
    readonly property color surfaceContainerLowest: _blend(lightScheme.surfaceContainerLowest, darkScheme.surfaceContainerLowest)
    readonly property color surfaceContainerLow: _blend(lightScheme.surfaceContainerLow, darkScheme.surfaceContainerLow)
    readonly property color surfaceContainer: _blend(lightScheme.surfaceContainer, darkScheme.surfaceContainer)
    readonly property color surfaceContainerHigh: _blend(lightScheme.surfaceContainerHigh, darkScheme.surfaceContainerHigh)
    readonly property color surfaceContainerHighest: _blend(lightScheme.surfaceContainerHighest, darkScheme.surfaceContainerHighest)
    readonly property color surfaceVariantContent: _blend(lightScheme.surfaceVariantContent, darkScheme.surfaceVariantContent)
    readonly property color outline: _blend(lightScheme.outline, darkScheme.outline)
    readonly property color outlineVariant: _blend(lightScheme.outlineVariant, darkScheme.outlineVariant)
    readonly property color shadow: _blend(lightScheme.shadow, darkScheme.shadow)
    readonly property color scrim: _blend(lightScheme.scrim, darkScheme.scrim)
    readonly property color inverseSurface: _blend(lightScheme.inverseSurface, darkScheme.inverseSurface)
    readonly property color inverseSurfaceContent: _blend(lightScheme.inverseSurfaceContent, darkScheme.inverseSurfaceContent)
    readonly property color inversePrimary: _blend(lightScheme.inversePrimary, darkScheme.inversePrimary)
}
