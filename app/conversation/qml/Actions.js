.pragma library

// What can be done to a message, a chat or a person, as the lists that both the long-press sheet
// and the right-click menu show: one list per kind of thing, so that the two never differ in
// what they offer or in its order. An entry is {value, label, icon} and, for a switch,
// `checkable` and `checked`.

// The six quick reactions a message offers first, when it can be reacted to.
const reactions = ["\u{1F44D}", "\u2764\uFE0F", "\u{1F602}", "\u{1F62E}", "\u{1F622}", "\u{1F64F}"];

// A message's actions after its reactions, given what applies to it (`ChatTools::actionsFor`).
function message(applies) {
    return [
        { value: "reply", icon: "reply", label: "Reply" },
        { value: "forward", icon: "forward", label: "Forward" },
        { value: "copy", icon: "content_copy", label: "Copy" },
        { value: "info", icon: "info", label: "Info" },
        { value: "edit", icon: "edit", label: "Edit" },
        { value: "delete", icon: "delete", label: "Delete", danger: true }
    ].filter(entry => applies[entry.value === "delete" ? "remove" : entry.value] === true);
}

// A device of the Nearby tab: what its row does when clicked, opening the chat with it (a new
// one, when nothing has been written yet).
function nearby(known) {
    return [
        { value: "open", icon: "chat", label: known ? "Open chat" : "Start a chat" }
    ];
}

// A chat of the chats list.
function chat(pinned, muted, hasUnread) {
    const entries = [
        { value: "pin", icon: "push_pin", label: pinned ? "Unpin" : "Pin to top" },
        { value: "mute", icon: muted ? "notifications" : "notifications_off",
          label: muted ? "Unmute" : "Mute notifications" }
    ];
    if (hasUnread)
        entries.push({ value: "read", icon: "mark_chat_read", label: "Mark as read" });
    return entries;
}

// The person of a one-to-one chat, as the contact sheet offers it: whether they may drop in.
function person(name, known, allow) {
    return [
        { value: "dropIn", icon: "sensors", label: "Let " + name + " drop in", checkable: true,
          checked: allow, enabled: known }
    ];
}
