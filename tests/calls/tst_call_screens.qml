import QtQuick
import QtTest
import Tolvia.Conversation
import Tolvia.Calls
import Tolvia.CallsTesting

// The call views on real calls: the scripted peers of Rigs answer, talk and leave, and the
// screens follow; buttons are pressed with the mouse and keys as a user would.
Item {
    id: root
    width: 800
    height: 640

    Component {
        id: callScreen
        CallScreen {
            anchors.fill: parent
        }
    }
    Component {
        id: walkieScreen
        WalkieScreen {
            anchors.fill: parent
        }
    }
    Component {
        id: walkieBar
        WalkieBar {
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
        }
    }
    SignalSpy { id: closed; signalName: "closeRequested" }
    SignalSpy { id: minimised; signalName: "minimiseRequested" }
    SignalSpy { id: opened; signalName: "openRequested" }

    TestCase {
        name: "CallScreens"
        when: windowShown

        // The last test's views are gone by now: its call can go.
        function init() {
            Rigs.reset();
            Rigs.clearChirps();
            closed.clear();
            minimised.clear();
            opened.clear();
        }

        function cleanupTestCase() {
            Rigs.reset();
        }

        function show(component, call) {
            const view = createTemporaryObject(component, root, { call: call });
            verify(view !== null);
            closed.target = view;
            if (component === walkieScreen)
                minimised.target = view;
            if (component === walkieBar)
                opened.target = view;
            view.forceActiveFocus();
            return view;
        }
        function child(view, name) {
            const found = findChild(view, name);
            verify(found !== null, name);
            return found;
        }
        // The buttons shown, left to right, by label.
        function buttons(view) {
            const out = [];
            for (const name of ["declineButton", "acceptButton", "muteButton", "cameraButton",
                                "endButton", "closeButton"]) {
                const b = findChild(view, name);
                if (b !== null && b.visible)
                    out.push(b.text);
            }
            return out;
        }
        function statusOf(view) {
            return child(view, "callStatus").text;
        }

        function test_incomingVoiceAnsweredMutedEnded() {
            const call = Rigs.ring(false, ["Pat"]);
            const view = show(callScreen, call);
            compare(view.body, "solo");
            compare(statusOf(view), "Incoming voice call");
            compare(buttons(view), ["Decline", "Accept"]);
            verify(child(view, "pulse").active);
            mouseClick(child(view, "acceptButton"));
            tryCompare(call, "state", "connected");
            compare(buttons(view), ["Mute", "End"]);
            verify(!child(view, "pulse").active);
            // The elapsed time, from the call's clock.
            Rigs.connectedAgo(61000);
            tryCompare(child(view, "callStatus"), "text", "01:01", 3000);
            mouseClick(child(view, "muteButton"));
            compare(call.micOn, false);
            compare(child(view, "muteButton").text, "Unmute");
            verify(child(view, "muteButton").highlighted);
            tryVerify(() => Rigs.lastMic(0) === false);
            mouseClick(child(view, "endButton"));
            compare(call.state, "ended");
            compare(statusOf(view), "Call ended");
            compare(buttons(view), ["Close"]);
            tryVerify(() => Rigs.got(0).indexOf("bye") >= 0);
            mouseClick(child(view, "closeButton"));
            compare(closed.count, 1);
        }

        // Every text of the call views is in one of the app's fonts (or the icon font), never
        // in whatever the system falls back to.
        function textsOf(item, out) {
            if (item === null || item === undefined)
                return out;
            if (/^QQuick(Text|Label)(_QML_\d+)?\(/.test(String(item)))
                out.push(item);
            const children = item.children || [];
            let content = item.contentItem !== undefined ? item.contentItem : null;
            for (let i = 0; i < children.length; ++i) {
                if (children[i] === content)
                    content = null;
                textsOf(children[i], out);
            }
            // A popup (a button's tooltip) sits among the data, not the children, and shows its
            // content item only while open.
            const data = item.data || [];
            for (let i = 0; i < data.length; ++i)
                if (data[i] && data[i].children === undefined && data[i].contentItem !== undefined)
                    textsOf(data[i].contentItem, out);
            // A loader's or a control's item, when it is not among the children.
            textsOf(item.item !== undefined ? item.item : null, out);
            return textsOf(content, out);
        }
        function test_everyTextInTheAppsFonts_data() {
            return [
                { tag: "ringing", walkie: false, make: () => Rigs.ring(false, ["Pat"]) },
                { tag: "group ringing", walkie: false, make: () => Rigs.ring(false, ["Pat", "Quin"]) },
                { tag: "group", walkie: false, make: () => { const c = Rigs.dial(false, ["Pat", "Quin"]); Rigs.connectAll(false); return c; } },
                { tag: "grid", walkie: false, make: () => { const c = Rigs.dial(true, ["Pat", "Quin"]); Rigs.connectAll(true); return c; } },
                { tag: "ended", walkie: false, make: () => { const c = Rigs.dial(false, ["Pat"]); c.hangUpCall(); return c; } },
                { tag: "camera notice", walkie: false, make: () => { Rigs.failCamera("NotFoundError"); return Rigs.dial(true, ["Pat"]); } },
                { tag: "walkie", walkie: true, make: () => { const c = Rigs.dial(false, ["Pat", "Quin"], false, true); Rigs.connectAll(false); return c; } },
                { tag: "walkie bar", walkie: true, bar: true, make: () => { const c = Rigs.dial(false, ["Pat"], false, true); Rigs.connectAll(false); return c; } },
            ];
        }
        function test_everyTextInTheAppsFonts(data) {
            const call = data.make();
            const view = show(data.bar ? walkieBar : data.walkie ? walkieScreen : callScreen, call);
            waitForRendering(view);
            const allowed = [Theme.bodyFamily, Theme.headingFamily, Theme.iconFamily];
            const texts = textsOf(view, []);
            verify(texts.length > 3, String(texts.length));
            const wrong = [];
            // Asked for, and what the text is actually drawn in once it has any.
            for (const t of texts) {
                if (allowed.indexOf(t.font.family) < 0)
                    wrong.push((t.objectName || t.text) + ": " + t.font.family);
                else if (t.text.length > 0 && !t.fontInfo.family.startsWith(t.font.family))
                    wrong.push((t.objectName || t.text) + " drawn in " + t.fontInfo.family);
            }
            compare(wrong.join("; "), "");
        }

        function test_declineWhileRinging() {
            const call = Rigs.ring(true, ["Pat"]);
            const view = show(callScreen, call);
            compare(statusOf(view), "Incoming video call");
            compare(child(view, "acceptButton").iconName, "videocam");
            mouseClick(child(view, "declineButton"));
            compare(call.state, "ended");
            compare(statusOf(view), "Declined");
            compare(buttons(view), ["Close"]);
            verify(!child(view, "callControls").visible);
        }

        function test_incomingGroupVideoTurnsIntoTheGrid() {
            const call = Rigs.ring(true, ["Pat", "Quin", "Ros"]);
            const view = show(callScreen, call);
            compare(view.body, "solo");
            // The group's picture in the colour it has in its chat, which its id gives.
            verify(!Qt.colorEqual(Avatars.colorFor(call.conversationId), Avatars.colorFor("")));
            const face = findChild(child(view, "callAvatar"), "avatarFace");
            verify(Qt.colorEqual(face.fill, Avatars.colorFor(call.conversationId)),
                   face.fill + " for the group " + call.conversationId);
            compare(statusOf(view), "Pat is calling · group video call");
            compare(buttons(view), ["Decline", "Accept"]);
            mouseClick(child(view, "acceptButton"));
            tryCompare(view, "body", "grid");
            tryVerify(() => call.state === "connected");
            compare(buttons(view), ["Mute", "Camera", "Leave"]);
            const grid = child(view, "videoGrid");
            // Own tile and three others, two by two also in a landscape window.
            const own = child(view, "ownTile");
            compare(own.caption, "You");
            verify(own.width > 0 && Math.abs(own.y) < 1);
            verify(!child(view, "selfView").visible);
            verify(grid.width > grid.height);
            tryVerify(() => Math.abs(own.width - (grid.width - 8) / 2) < 1.5,
                      1000, own.width + " of " + grid.width);
        }

        // A picture in the grid has its corners cut in the colours of the backdrop around it:
        // no dark square shows at a rounded corner.
        function test_gridPicturesHaveCornersOfTheirBackdrop() {
            const call = Rigs.ring(true, ["Pat", "Quin"]);
            const view = show(callScreen, call);
            mouseClick(child(view, "acceptButton"));
            tryCompare(view, "body", "grid");
            const own = child(view, "ownTile");
            tryVerify(() => own.showsVideo);
            waitForRendering(view);
            const image = grabImage(view);
            const inCorner = own.mapToItem(view, 1, 1);
            const beside = own.mapToItem(view, -3, 1);
            const a = image.pixel(inCorner.x, inCorner.y), b = image.pixel(beside.x, beside.y);
            const apart = Math.max(Math.abs(a.r - b.r), Math.abs(a.g - b.g), Math.abs(a.b - b.b));
            verify(apart <= 3 / 255, "corner " + a + ", backdrop beside it " + b);
        }

        // The own picture over the peer's is as round as every other tile: at its corner the
        // peer's picture goes on, neither the own picture nor its frame.
        function test_ownPictureOverThePeersHasRoundCorners() {
            const call = Rigs.dial(true, ["Pat"]);
            const view = show(callScreen, call);
            Rigs.answer(0, true);
            tryCompare(view, "body", "video");
            const self = child(view, "selfView");
            tryVerify(() => self.visible && self.showsVideo);
            const apart = (a, b) => Math.max(Math.abs(a.r - b.r), Math.abs(a.g - b.g),
                                             Math.abs(a.b - b.b));
            const at = (image, x, y) => {
                const p = self.mapToItem(view, x, y);
                return image.pixel(p.x, p.y);
            };
            const cornersShowWhatIsBehind = () => {
                waitForRendering(view);
                const image = grabImage(view);
                for (const [x, y] of [[1, 1], [self.width - 2, 1], [1, self.height - 2],
                                      [self.width - 2, self.height - 2]]) {
                    const corner = at(image, x, y);
                    const beside = at(image, x < self.width / 2 ? -3 : self.width + 2, y);
                    verify(apart(corner, beside) <= 6 / 255,
                           "corner " + [x, y] + " " + corner + ", beside it " + beside);
                }
            };
            // Neither the tile's frame nor its picture at the corners, before the pictures come
            // and once the own one shows.
            cornersShowWhatIsBehind();
            Rigs.showPictures();
            tryVerify(() => {
                waitForRendering(view);
                const image = grabImage(view);
                return apart(at(image, self.width / 2, self.height / 2), at(image, -3, 2)) > 20 / 255;
            }, 10000, "the own picture shows");
            cornersShowWhatIsBehind();
        }

        function test_dialingVideoShowsThePeerOnceItsVideoComes() {
            const call = Rigs.dial(true, ["Pat"]);
            const view = show(callScreen, call);
            compare(statusOf(view), "Calling…");
            compare(buttons(view), ["Mute", "Camera", "End"]);
            verify(child(view, "pulse").active);
            tryVerify(() => call.hasLocalVideo);
            verify(child(view, "selfView").visible);
            verify(child(view, "cameraButton").active);
            Rigs.answer(0, true);
            tryCompare(view, "body", "video");
            verify(child(view, "remoteVideo").active);
            verify(child(view, "selfView").visible);
            // The peer turns its camera off: back to its picture, no longer pulsing.
            Rigs.state(0, false, true);
            tryCompare(view, "body", "solo");
            verify(!child(view, "pulse").active);
            mouseClick(child(view, "cameraButton"));
            compare(call.cameraOn, false);
            compare(child(view, "cameraButton").text, "Camera off");
            verify(!child(view, "selfView").visible);
        }

        // The renderers belong to their call and links: a view that showed them going, and the
        // collector running, leaves them to the call, which ends once.
        function test_renderersStayWithTheirCall() {
            const call = Rigs.dial(true, ["Pat"]);
            let view = show(callScreen, call);
            tryVerify(() => call.hasLocalVideo);
            Rigs.answer(0, true);
            tryCompare(view, "body", "video");
            view.destroy();
            view = null;
            for (let i = 0; i < 3; ++i) {
                gc();
                wait(20);
            }
            verify(CallScreens.selfRenderer(call) !== null);
            verify(CallScreens.rendererOf(call.peer) !== null);
            Rigs.reset();
            wait(20);
        }

        function test_cameraRefused() {
            Rigs.failCamera("NotAllowedError");
            const call = Rigs.dial(true, ["Pat"]);
            const view = show(callScreen, call);
            tryVerify(() => call.mediaNotice.length > 0);
            verify(child(view, "mediaNotice").visible);
            compare(child(view, "mediaNoticeText").text,
                    "Camera blocked. This account may not open the camera: add it to the \"video\" group and sign in again.");
            const camera = child(view, "cameraButton");
            verify(camera.visible);
            verify(!camera.active);
            mouseClick(camera);
            compare(call.cameraOn, true);
            verify(!child(view, "selfView").visible);
            Rigs.answer(0, false);
            tryCompare(call, "state", "connected");
            verify(child(view, "mediaNotice").visible);
            call.hangUpCall();
            verify(!child(view, "mediaNotice").visible);
        }

        function test_noCameraNotice_data() {
            return [
                { tag: "none", error: "NotFoundError",
                  notice: "No camera available. The other side hears you but cannot see you." },
                { tag: "busy", error: "NotReadableError",
                  notice: "Camera in use by another app. The other side hears you but cannot see you." },
            ];
        }
        function test_noCameraNotice(data) {
            Rigs.failCamera(data.error);
            const call = Rigs.dial(true, ["Pat"]);
            const view = show(callScreen, call);
            tryCompare(child(view, "mediaNoticeText"), "text", data.notice);
            // Nothing in it speaks of another system's settings.
            verify(child(view, "mediaNoticeText").text.indexOf("Settings") < 0);
        }

        function test_groupVoiceCountsEveryLink() {
            const call = Rigs.dial(false, ["Pat", "Quin", "Ros"]);
            const view = show(callScreen, call);
            compare(view.body, "group");
            compare(statusOf(view), "Ringing everyone…");
            compare(buttons(view), ["Mute", "Leave"]);
            Rigs.answer(1, false);
            tryCompare(call, "state", "connected");
            Rigs.connectedAgo(7000);
            tryVerify(() => statusOf(view) === "00:07 · 4 in call", 3000);
            // Own entry first, then by name; the ones still ringing say so.
            const entries = CallScreens.entries(call);
            compare(entries.map((e) => e.label), ["You", "Pat", "Quin", "Ros"]);
            compare(entries.map((e) => e.state), ["connected", "waiting", "connected", "waiting"]);
            Rigs.state(1, false, false);
            tryVerify(() => CallScreens.entries(call)[2].muted);
        }

        // A group call that everyone else left: the own tile's mute mark is the own
        // microphone's, as the user left it, and nothing else.
        function test_ownMuteMarkAfterEveryoneLeft_data() {
            return [{ tag: "speaking", mute: false }, { tag: "muted", mute: true }];
        }
        function test_ownMuteMarkAfterEveryoneLeft(data) {
            const call = Rigs.dial(false, ["Pat", "Quin"]);
            const view = show(callScreen, call);
            verify(Rigs.connectAll(false));
            if (data.mute)
                mouseClick(child(view, "muteButton"));
            compare(call.micOn, !data.mute);
            Rigs.bye(0);
            Rigs.bye(1);
            tryCompare(call, "state", "ended");
            compare(statusOf(view), "Everyone left");
            compare(view.body, "group");
            compare(call.micOn, !data.mute);
            const entries = CallScreens.entries(call);
            compare(entries.length, 1);
            compare(entries[0].label, "You");
            compare(entries[0].muted, data.mute);
            tryVerify(() => {
                const mark = findChild(view, "muteMark");
                return mark !== null && mark.visible === data.mute;
            });
        }

        // In a one-to-one call the other side's mute shows on its picture, and on its video
        // once that fills the window.
        function test_peerMuteShowsOneToOne_data() {
            return [{ tag: "voice", video: false, body: "solo" },
                    { tag: "video", video: true, body: "video" }];
        }
        function test_peerMuteShowsOneToOne(data) {
            const call = Rigs.dial(data.video, ["Pat"]);
            const view = show(callScreen, call);
            const marked = () => {
                const mark = findChild(view, "peerMuteMark");
                return mark !== null && mark.visible;
            };
            verify(Rigs.connectAll(data.video));
            tryCompare(view, "body", data.body);
            verify(!marked());
            Rigs.state(0, data.video, false);
            tryCompare(call.peer, "remoteMic", false);
            tryVerify(marked);
            compare(view.body, data.body);
            Rigs.state(0, data.video, true);
            tryVerify(() => !marked());
        }

        function test_dropIn() {
            const call = Rigs.dial(false, ["Pat"], true);
            const view = show(callScreen, call);
            compare(statusOf(view), "Dropping in…");
            Rigs.connectAll(false);
            Rigs.connectedAgo(5000);
            tryVerify(() => statusOf(view) === "Drop-in · 00:05", 3000);
        }

        function test_escapeClosesOnlyAnEndedCall() {
            const call = Rigs.dial(false, ["Pat"]);
            const view = show(callScreen, call);
            keyClick(Qt.Key_Escape);
            compare(closed.count, 0);
            compare(call.state, "dialing");
            call.hangUpCall();
            view.forceActiveFocus();
            keyClick(Qt.Key_Escape);
            compare(closed.count, 1);
        }

        // The peer leaves: the reason shows and only Close is left.
        function test_peerLeaves() {
            const call = Rigs.dial(false, ["Pat"]);
            const view = show(callScreen, call);
            Rigs.connectAll(false);
            Rigs.bye(0);
            tryCompare(call, "state", "ended");
            compare(statusOf(view), "Call ended");
            compare(buttons(view), ["Close"]);
        }

        function test_walkieTalkByMouseAndSpace() {
            const call = Rigs.dial(false, ["Pat", "Quin"], false, true);
            const view = show(walkieScreen, call);
            const status = child(view, "walkieStatus");
            const hint = child(view, "walkieHint");
            const talk = child(view, "talkButton");
            compare(status.text, "Connecting to Lunch crew…");
            compare(hint.text, "Hang on…");
            verify(!talk.canTalk);
            // Pressing before it connects does nothing.
            mousePress(child(view, "talkArea"));
            mouseRelease(child(view, "talkArea"));
            compare(call.micOn, false);
            compare(Rigs.chirps(), []);
            verify(Rigs.connectAll(false));
            tryVerify(() => talk.canTalk);
            tryCompare(status, "text", "2 people listening");
            compare(hint.text, "Hold to talk. Your microphone stays off the rest of the time.");
            compare(talk.Accessible.name, "Hold to talk");

            mousePress(child(view, "talkArea"));
            compare(call.micOn, true);
            tryCompare(status, "text", "2 people hear you");
            compare(hint.text, "Release to stop");
            compare(talk.Accessible.name, "Talking. Release to stop");
            mouseRelease(child(view, "talkArea"));
            compare(call.micOn, false);
            tryVerify(() => Rigs.chirps().join() === "start,end");
            tryVerify(() => Rigs.lastMic(0) === false);

            // The space bar, held with the keyboard's repeats, talks once.
            talk.forceActiveFocus();
            keyPress(Qt.Key_Space);
            compare(call.micOn, true);
            keyPress(Qt.Key_Space, Qt.NoModifier, -1);
            keyRelease(Qt.Key_Space);
            compare(call.micOn, false);
            tryVerify(() => Rigs.chirps().join() === "start,end,start,end");
        }

        // A walkie-talkie that ends while its talk button has the keyboard takes the button out
        // of the tab chain and the keyboard off it, without a word from Qt about it.
        function test_walkieEndsWhileTheTalkButtonHasTheKeyboard_data() {
            return [{ tag: "screen", bar: false }, { tag: "bar", bar: true }];
        }
        function test_walkieEndsWhileTheTalkButtonHasTheKeyboard(data) {
            failOnWarning(/activeFocusOnTab/);
            const call = Rigs.dial(false, ["Pat"], false, true);
            const view = show(data.bar ? walkieBar : walkieScreen, call);
            verify(Rigs.connectAll(false));
            const talk = child(view, "talkButton");
            tryVerify(() => talk.canTalk);
            verify(talk.activeFocusOnTab);
            talk.forceActiveFocus();
            verify(talk.activeFocus);
            call.hangUpCall();
            compare(call.state, "ended");
            verify(!talk.canTalk);
            verify(!talk.activeFocus);
            verify(!talk.activeFocusOnTab);
            // Space no longer talks.
            keyPress(Qt.Key_Space);
            keyRelease(Qt.Key_Space);
            compare(call.micOn, false);
        }

        // A press opens the microphone, which takes a while after a quiet spell: the screen and
        // the bar tell the user to talk (and the start chirp sounds) only once its sound goes
        // out, as the others are told, so that the first words are not lost.
        function test_walkieSaysTalkOnlyOnceTheMicrophoneSends_data() {
            return [{ tag: "screen", bar: false }, { tag: "bar", bar: true }];
        }
        function test_walkieSaysTalkOnlyOnceTheMicrophoneSends(data) {
            const call = Rigs.dial(false, ["Pat"], false, true);
            const view = show(data.bar ? walkieBar : walkieScreen, call);
            verify(Rigs.connectAll(false));
            const status = child(view, data.bar ? "walkieBarStatus" : "walkieStatus");
            const talk = child(view, "talkButton");
            tryVerify(() => talk.canTalk);
            tryCompare(status, "text", "Pat is listening");
            Rigs.clearChirps();
            Rigs.holdMicSound();
            mousePress(child(view, "talkArea"));
            compare(call.micOn, true);
            // Time for the microphone to open and a state message to be sent, had it been.
            wait(100);
            compare(status.text, "Pat is listening");
            verify(!talk.talking);
            compare(talk.Accessible.name, "Hold to talk");
            if (!data.bar) {
                compare(child(view, "walkieHint").text, "Hang on…");
                compare(child(talk, "talkLabel").text, "HOLD");
            }
            compare(Rigs.chirps(), []);
            compare(Rigs.lastMic(0), false);
            compare(call.talkLive, false);

            verify(Rigs.sendMicSound());
            tryCompare(call, "talkLive", true);
            tryCompare(status, "text", "Pat hears you");
            verify(talk.talking);
            compare(talk.Accessible.name, "Talking. Release to stop");
            if (!data.bar) {
                compare(child(view, "walkieHint").text, "Release to stop");
                compare(child(talk, "talkLabel").text, "TALKING");
            }
            tryVerify(() => Rigs.chirps().join() === "start");
            tryVerify(() => Rigs.lastMic(0) === true);
            mouseRelease(child(view, "talkArea"));
            compare(call.micOn, false);
            compare(call.talkLive, false);
            tryVerify(() => Rigs.chirps().join() === "start,end");
            tryVerify(() => Rigs.lastMic(0) === false);
        }

        function test_walkieTalkersAndPulse() {
            const call = Rigs.dial(false, ["Pat", "Quin"], false, true);
            const view = show(walkieScreen, call);
            verify(Rigs.connectAll(false));
            const talk = child(view, "talkButton");
            verify(!talk.pulsing);
            Rigs.state(0, false, true);
            tryCompare(child(view, "walkieStatus"), "text", "Pat talking");
            verify(talk.pulsing);
            verify(child(view, "talkPulse").visible);
            // On the stage, by name: Pat first, lit and labelled while talking.
            const pat = child(view, "stagePerson");
            compare(pat.modelData.name, "Pat");
            verify(pat.talks);
            Rigs.state(1, false, true);
            tryCompare(child(view, "walkieStatus"), "text", "Pat, Quin talking");
            Rigs.state(0, false, false);
            Rigs.state(1, false, false);
            tryCompare(child(view, "walkieStatus"), "text", "2 people listening");
            verify(!talk.pulsing);
        }

        // The pulses are drawn once and then only scaled and faded as they move: a disc whose
        // size or corners changed would have its outline worked out and uploaded again on every
        // step. What shows is still the rings of the call screen (grown from the avatar's edge
        // to the box's, fading as they grow) and the walkie button's growing, fading disc.
        function test_pulsesMoveByScaleAndOpacity_data() {
            return [{ tag: "call screen" }, { tag: "walkie-talkie button" }];
        }
        function test_pulsesMoveByScaleAndOpacity(data) {
            let view, discs, owner, property;
            if (data.tag === "call screen") {
                view = show(callScreen, Rigs.ring(false, ["Pat"]));
                owner = child(view, "pulse");
                verify(owner.active);
                // The rings: the pulse's rounded rectangles around the avatar.
                discs = [];
                for (let i = 0; i < owner.children.length; ++i)
                    if (owner.children[i].radius !== undefined)
                        discs.push(owner.children[i]);
                compare(discs.length, 2);
                property = "value";
            } else {
                view = show(walkieScreen, Rigs.dial(false, ["Pat"], false, true));
                verify(Rigs.connectAll(false));
                Rigs.state(0, false, true);
                owner = child(view, "talkButton");
                tryVerify(() => owner.pulsing);
                discs = [child(view, "talkPulse")];
                property = "_pulse";
            }
            const sizes = discs.map(d => [d.width, d.height, d.radius].join());
            const seen = {};
            const wrong = [];
            let steps = 0;
            const near = (a, b, within) => Math.abs(a - b) <= within;
            const check = () => {
                ++steps;
                for (let i = 0; i < discs.length; ++i) {
                    const d = discs[i];
                    if ([d.width, d.height, d.radius].join() !== sizes[i])
                        wrong.push("disc " + i + " resized to " + [d.width, d.height, d.radius].join());
                    seen[i + ":" + (d.width * d.scale).toFixed(2)] = true;
                    // The call screen's rings: radius 64 + (110 - 64) t, opacity (1 - t) / 4; the
                    // walkie button's disc: the button's size times 1 + 0.3 p, opacity (1 - p) 0.3.
                    const t = data.tag === "call screen" ? (i / 2 + owner.value) % 1 : owner._pulse;
                    const shown = data.tag === "call screen" ? d.width / 2 * d.scale : d.width * d.scale;
                    const meant = data.tag === "call screen" ? 64 + 46 * t : owner.size * (1 + 0.3 * t);
                    const fade = data.tag === "call screen" ? (1 - t) * 0.25 : (1 - t) * 0.3;
                    if (!near(shown, meant, 0.01) || !near(d.opacity, fade, 0.001))
                        wrong.push("disc " + i + " at " + t + ": " + shown + ", " + d.opacity);
                }
            };
            const signal = property === "value" ? owner.valueChanged : owner._pulseChanged;
            signal.connect(check);
            tryVerify(() => steps >= 8, 10000);
            signal.disconnect(check);
            compare(wrong, []);
            // They did move.
            verify(Object.keys(seen).length > 2 * discs.length);
        }

        function test_walkieListeningOnly() {
            Rigs.failMicrophone("NotAllowedError");
            const call = Rigs.dial(false, ["Pat"], false, true);
            const view = show(walkieScreen, call);
            verify(Rigs.connectAll(false));
            // The microphone opens on the first talk; when it cannot, this side only listens.
            mousePress(child(view, "talkArea"));
            mouseRelease(child(view, "talkArea"));
            tryCompare(call, "canTalk", false);
            tryCompare(child(view, "walkieStatus"), "text", "Listening only: no microphone");
            const talk = child(view, "talkButton");
            verify(!talk.canTalk);
            // It says it only listens, and looks it: no glow, no "Hold".
            compare(child(view, "walkieHint").text,
                    "Your microphone could not be opened: you can only listen.");
            compare(child(talk, "talkLabel").text, "NO MIC");
            verify(!child(talk, "talkGlow").visible);
            compare(talk.Accessible.name, "Listening only: no microphone");
            const chirped = Rigs.chirps().length;
            mousePress(child(view, "talkArea"));
            mouseRelease(child(view, "talkArea"));
            talk.forceActiveFocus();
            keyClick(Qt.Key_Space);
            compare(call.micOn, false);
            compare(Rigs.chirps().length, chirped);
            Rigs.state(0, false, true);
            tryCompare(child(view, "walkieStatus"), "text", "Pat talking");
        }

        function test_walkieEndMinimiseAndEscape() {
            const call = Rigs.dial(false, ["Pat"], false, true);
            const view = show(walkieScreen, call);
            verify(Rigs.connectAll(false));
            keyClick(Qt.Key_Escape);
            compare(minimised.count, 1);
            mouseClick(child(view, "minimiseWalkie"));
            compare(minimised.count, 2);
            compare(call.state, "connected");
            mouseClick(child(view, "endWalkie"));
            compare(call.state, "ended");
            compare(closed.count, 1);
            tryVerify(() => Rigs.got(0).indexOf("bye") >= 0);
            compare(child(view, "walkieHint").text, " ");
            // An ended one is only closed again.
            mouseClick(child(view, "endWalkie"));
            compare(closed.count, 2);
            compare(call.endReason, "Call ended");
        }

        // The views of a call are one family, dark in either theme: the call screen, the
        // walkie-talkie screen and its bar alike.
        function test_callViewsAreDarkInEitherTheme_data() {
            const rows = [];
            for (const dark of [true, false]) {
                const theme = dark ? "dark" : "light";
                rows.push({ tag: "call screen, " + theme, view: callScreen, walkie: false, dark: dark });
                rows.push({ tag: "walkie screen, " + theme, view: walkieScreen, walkie: true, dark: dark });
                rows.push({ tag: "walkie bar, " + theme, view: walkieBar, walkie: true, dark: dark });
            }
            return rows;
        }
        function test_callViewsAreDarkInEitherTheme(data) {
            Theme.snap(data.dark);
            const call = Rigs.dial(false, ["Pat"], false, data.walkie);
            const view = show(data.view, call);
            verify(Rigs.connectAll(false));
            waitForRendering(view);
            const image = grabImage(view);
            Theme.snap(true);
            // Spots of the view's own ground: beside the bar's talk button, and the screens'
            // edges.
            const spots = data.view === walkieBar
                ? [[view.width / 2, view.height - 14], [view.width / 2 - 60, view.height - 14]]
                : [[4, view.height / 2], [view.width - 4, view.height - 4]];
            for (const spot of spots) {
                const c = image.pixel(spot[0], spot[1]);
                const light = 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b;
                verify(light < 0.15, "at " + spot + ": " + c);
            }
        }

        function test_walkieBar() {
            const call = Rigs.dial(false, ["Pat"], false, true);
            const bar = show(walkieBar, call);
            compare(child(bar, "walkieBarTitle").text, "Walkie-talkie · Pat");
            compare(child(bar, "walkieBarStatus").text, "Connecting to Pat…");
            verify(Rigs.connectAll(false));
            tryCompare(child(bar, "walkieBarStatus"), "text", "Pat is listening");
            const talk = child(bar, "talkButton");
            compare(talk.size, 58);
            // Too small for its label, it names itself on hover.
            mouseMove(child(bar, "talkArea"));
            tryCompare(child(talk, "talkTip"), "visible", true);
            compare(child(talk, "talkTip").text, "Hold to talk");
            mousePress(child(bar, "talkArea"));
            compare(call.micOn, true);
            tryCompare(child(bar, "walkieBarStatus"), "text", "Pat hears you");
            mouseRelease(child(bar, "talkArea"));
            compare(call.micOn, false);
            Rigs.state(0, false, true);
            tryCompare(child(bar, "walkieBarStatus"), "text", "Pat talking");
            verify(talk.pulsing);
            mouseClick(child(bar, "openWalkie"));
            compare(opened.count, 1);
            mouseClick(child(bar, "closeWalkie"));
            compare(call.state, "ended");
            compare(closed.count, 1);
        }
    }

    // A call between two devices, placed, answered and ended from their windows alone.
    TestCase {
        name: "CallBetweenWindows"
        when: windowShown

        // A test that failed half-way leaves no call behind for the next one.
        function cleanup() {
            for (const phone of Rigs.phones())
                phone.clearCall();
        }

        // The screen of the app's call layer once the layer shows: the screen is built between
        // frames, and findChild finds it already while it is being built.
        function shown(app, name) {
            return app.callLayerPopup.visible ? findChild(app.callLayerPopup, name) : null;
        }

        function test_placeAnswerEnd() {
            const phones = Rigs.phones();
            const a = phones[0];
            const b = phones[1];
            const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
            compare(component.status, Component.Ready, component.errorString());
            const appA = createTemporaryObject(component, null, { controller: a, _splashElapsed: true });
            const appB = createTemporaryObject(component, null, { controller: b, _splashElapsed: true });
            appA.width = 800; appA.height = 600;
            appB.width = 800; appB.height = 600;
            // The calls of other tests between the two are written before this one's.
            const earlier = Rigs.records(b, Rigs.idOf(a)).length;
            appA._openConversation(Rigs.idOf(b));
            tryVerify(() => findChild(appA, "voiceCallButton") !== null && findChild(appA, "voiceCallButton").visible);
            // Once the chat has slid in.
            tryVerify(() => !appA.navigator.busy);
            mouseClick(findChild(appA, "voiceCallButton"));
            tryVerify(() => a.call !== null);
            tryVerify(() => shown(appA, "callScreen") !== null);
            const screenA = findChild(appA.callLayerPopup, "callScreen");
            tryVerify(() => b.call !== null && b.call.state === "ringing");
            tryVerify(() => shown(appB, "callScreen") !== null);
            const screenB = findChild(appB.callLayerPopup, "callScreen");
            compare(findChild(screenB, "callStatus").text, "Incoming voice call");
            compare(findChild(screenB, "callTitle").text, "Ada Lovelace");

            mouseClick(findChild(screenB, "acceptButton"));
            tryVerify(() => a.call.state === "connected" && b.call.state === "connected");
            tryVerify(() => findChild(screenA, "endButton").visible);
            mouseClick(findChild(screenA, "endButton"));
            tryVerify(() => b.call === null || b.call.state === "ended");
            if (b.call !== null) {
                tryCompare(findChild(appB.callLayerPopup, "callStatus"), "text", "Call ended");
                const closeB = findChild(appB.callLayerPopup, "closeButton");
                mouseClick(closeB);
            }
            tryVerify(() => a.call === null && b.call === null);
            tryVerify(() => !appA.callLayerPopup.visible && !appB.callLayerPopup.visible);
            tryVerify(() => Rigs.records(b, Rigs.idOf(a)).slice(earlier).join() === "answered");
        }

        // Muting on one device shows on the other's call screen, and unmuting takes it away.
        function test_muteShowsAtTheFarEnd() {
            const phones = Rigs.phones();
            const a = phones[0];
            const b = phones[1];
            tryVerify(() => a.call === null && b.call === null);
            const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
            compare(component.status, Component.Ready, component.errorString());
            const appA = createTemporaryObject(component, null, { controller: a, _splashElapsed: true });
            const appB = createTemporaryObject(component, null, { controller: b, _splashElapsed: true });
            appA.width = 800; appA.height = 600;
            appB.width = 800; appB.height = 600;
            a.placeCall(Rigs.idOf(b), false, false);
            tryVerify(() => b.call !== null && b.call.state === "ringing");
            tryVerify(() => shown(appB, "callScreen") !== null);
            const screenB = findChild(appB.callLayerPopup, "callScreen");
            mouseClick(findChild(screenB, "acceptButton"));
            tryVerify(() => a.call !== null && a.call.state === "connected" && b.call.state === "connected");
            tryVerify(() => shown(appA, "callScreen") !== null);
            const screenA = findChild(appA.callLayerPopup, "callScreen");
            const marked = (screen) => {
                const mark = findChild(screen, "peerMuteMark");
                return mark !== null && mark.visible;
            };
            verify(!marked(screenA));
            tryVerify(() => findChild(screenB, "muteButton").visible);
            mouseClick(findChild(screenB, "muteButton"));
            compare(b.call.micOn, false);
            tryCompare(a.call.peer, "remoteMic", false);
            tryVerify(() => marked(screenA));
            verify(!marked(screenB));
            mouseClick(findChild(screenB, "muteButton"));
            compare(b.call.micOn, true);
            tryCompare(a.call.peer, "remoteMic", true);
            tryVerify(() => !marked(screenA));
            a.call.hangUpCall();
            tryVerify(() => a.call === null && b.call === null);
        }

        // The screen of a call that begins is built a piece at a time between frames, not in
        // one go as the call is set, and the layer shows only once all of it is there.
        function test_theCallScreenIsBuiltBetweenFrames() {
            const phones = Rigs.phones();
            const a = phones[0];
            const b = phones[1];
            tryVerify(() => a.call === null && b.call === null);
            const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
            compare(component.status, Component.Ready, component.errorString());
            const appA = createTemporaryObject(component, null, { controller: a, _splashElapsed: true });
            appA.width = 800; appA.height = 600;
            let atOnce = null;
            // Connected after the app's bindings, so it runs after them.
            const look = () => {
                if (atOnce === null && a.call !== null)
                    atOnce = { screen: findChild(appA.callLayerPopup, "callScreen"),
                               shown: appA.callLayerPopup.visible };
            };
            a.changed.connect(look);
            a.placeCall(Rigs.idOf(b), false, false);
            tryVerify(() => atOnce !== null);
            a.changed.disconnect(look);
            compare(atOnce.screen, null);
            verify(!atOnce.shown);
            tryVerify(() => appA.callLayerPopup.visible);
            const screen = findChild(appA.callLayerPopup, "callScreen");
            verify(screen !== null);
            verify(findChild(screen, "endButton") !== null);
            verify(findChild(screen, "callStatus") !== null);
            a.call.hangUpCall();
            tryVerify(() => a.call === null && b.call === null);
        }

        // The composer's quick actions: "Walkie-talkie" opens one with the person, and
        // "Drop in" is offered only where the person allows it.
        function test_composerWalkieChip() {
            const phones = Rigs.phones();
            const a = phones[0];
            const b = phones[1];
            const component = Qt.createComponent("qrc:/Tolvia/Conversation/CorvaneApp.qml");
            compare(component.status, Component.Ready, component.errorString());
            const appA = createTemporaryObject(component, null, { controller: a, _splashElapsed: true });
            const appB = createTemporaryObject(component, null, { controller: b, _splashElapsed: true });
            appA.width = 800; appA.height = 600;
            appA._openConversation(Rigs.idOf(b));
            // The chips sit in the quick actions' content item, where findChild does not look.
            const chip = (name) => {
                const quick = findChild(appA, "quickActions");
                return quick === null ? null : findChild(quick.contentItem, name);
            };
            tryVerify(() => chip("chip_walkie") !== null && chip("chip_walkie").visible);
            tryVerify(() => !appA.navigator.busy);
            verify(!chip("chip_dropIn").visible);
            compare(chip("chip_walkie").Accessible.name, "Walkie-talkie");

            mouseClick(chip("chip_walkie"));
            tryVerify(() => a.call !== null);
            verify(a.call.walkie);
            compare(a.call.conversationId, Rigs.idOf(b));
            tryVerify(() => shown(appA, "walkieScreen") !== null);
            tryVerify(() => b.call !== null && b.call.walkie);
            a.call.hangUpCall();
            tryVerify(() => a.call === null || a.call.state === "ended");
            tryVerify(() => b.call === null || b.call.state === "ended");
        }
    }
}
