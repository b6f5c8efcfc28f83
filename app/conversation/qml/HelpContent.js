.pragma library

// The built-in help, the questions and answers and the privacy sections: all part of the app, so
// that they read the same with no network at all. A block is one of
//   { p: text }               a paragraph
//   { h: text }               a small heading
//   { points: [text, ...] }   a numbered list
//   { link: label, to: name } a button that opens the screen `name` ("relay", "web", "backup",
//                             "lock")

var topics = [
    {
        icon: "rocket_launch",
        title: "Getting started",
        subtitle: "What you need, and your first chat",
        blocks: [
            { p: "Tolvia works between devices on the same Wi-Fi or local network. There is nothing to sign up for: each device makes its own identity the first time it starts." },
            { points: [
                "Open Tolvia on two devices on the same Wi-Fi.",
                "Each shows up under Nearby on the other (when it is visible).",
                "Click someone in Nearby to start a chat. Messages, calls and files go straight between the two devices."
            ] },
            { p: "Groups work the same way: choose New group and pick the people. Members who are away catch up from whoever is around when they come back." }
        ]
    },
    {
        icon: "wifi_tethering",
        title: "Finding people, or why someone doesn't show up",
        subtitle: "Nearby, hidden devices and network settings",
        blocks: [
            { p: "Devices find each other by themselves on the local network. If someone is missing, check the following." },
            { points: [
                "Both devices are on the same Wi-Fi, not one of them on mobile data.",
                "Guest networks and some office or hotel networks keep devices apart (\u201cclient isolation\u201d). Use the main network or a phone hotspot.",
                "A VPN can hide the local network. Turn it off, or allow it to reach the local network.",
                "The other device may be set to Hidden. People who have chatted with it can still reach it.",
                "On this desktop, allow Tolvia through the firewall for the local network, and make sure the network service that finds devices (Avahi) is running.",
                "Failing all that, use Add by address in Nearby with the address shown in Settings › Network on the other device."
            ] }
        ]
    },
    {
        icon: "done_all",
        title: "Messages and ticks",
        subtitle: "What the clock, ticks and colours mean",
        blocks: [
            { points: [
                "A clock: waiting to be delivered. It is sent as soon as they can be reached.",
                "One tick: held by a relay until they are back.",
                "Two ticks: delivered to their device.",
                "Two blue ticks: read (when they have read receipts on).",
                "A red mark: it could not be delivered. Click it to try again."
            ] },
            { p: "Right-click (or press and hold) a message to react, reply, forward, edit or delete it. Delete for everyone also removes it from devices that have not received it yet." },
            { p: "Disappearing messages are set for each chat from its menu. New messages are then removed from every device when their time is up." }
        ]
    },
    {
        icon: "call",
        title: "Calls, drop-in and walkie-talkie",
        subtitle: "Voice and video, and talking instantly",
        blocks: [
            { p: "Voice and video calls start from a chat, with one person or a group, and go directly and encrypted between the devices." },
            { p: "Walkie-talkie: click it in a chat and hold Talk. They hear you at once without answering, and their microphone stays off until they hold Talk. It can be turned off in Settings › Chats and calls." },
            { p: "Drop in: a call that connects without the other person answering, meant for family devices. It is off unless that person turns it on for you in your contact details." }
        ]
    },
    {
        icon: "folder_open",
        title: "Files and shared folders",
        subtitle: "Sending files, sharing folders and syncing",
        blocks: [
            { p: "Any file of any size can be sent in a chat. Big transfers can be paused, and go on where they stopped." },
            { p: "Under Files, a folder or some files can be shared with people nearby. Choose for everyone, or for each person, whether they may only view and download or also add files." },
            { p: "Folder sync keeps a folder here up to date with someone's shared folder. New and changed files come over by themselves, and deleting a file never deletes it on the other side." },
            { p: "From the file manager, \u201cOpen with\u201d Tolvia sends files to a person, a group, a browser or a shared folder you may add to." }
        ]
    },
    {
        icon: "hub",
        title: "Relays: messages for people who are away",
        subtitle: "Holding messages until they are back",
        blocks: [
            { p: "A device that stays on, such as a home computer, can be a relay. A message for someone who is away goes to the relay, which passes it on the moment they return; the sender sees one tick until then." },
            { p: "Messages stay end-to-end encrypted, so the relay cannot read or change them. It does see who writes to whom, when and how much, so choose who it relays for." },
            { link: "Relay settings", to: "relay" }
        ]
    },
    {
        icon: "language",
        title: "Using Tolvia in a web browser",
        subtitle: "On a computer without the app",
        blocks: [
            { points: [
                "On this device, turn on Settings › Network › Use from a browser.",
                "On the computer, open the address it shows (for example 192.168.1.20:53530) in any browser.",
                "Name the browser and click Connect; the browser shows a code. Allow it on this device when it shows the same code."
            ] },
            { p: "The browser can then chat through this device, send files to it, and download files and shared folders. Access lasts 30 days from its last use and can be removed at any time." },
            { link: "Use from a browser", to: "web" }
        ]
    },
    {
        icon: "settings_backup_restore",
        title: "Backup and moving to a new device",
        subtitle: "An encrypted copy of everything",
        blocks: [
            { p: "A backup is one file with your identity, chats, contacts, settings and, if you like, photos and files, encrypted with a passphrase you choose." },
            { points: [
                "On the old device: Settings › Storage and backup › Backup and move › Create backup.",
                "Copy the file to the new device any way you like.",
                "On the new device: Restore a backup (also offered during setup), and enter the passphrase."
            ] },
            { p: "Without the passphrase nobody can open the backup, you included. Stop using Tolvia on the old device afterwards." },
            { link: "Backup and move", to: "backup" }
        ]
    },
    {
        icon: "build",
        title: "Troubleshooting",
        subtitle: "Messages not arriving, notifications, battery",
        blocks: [
            { h: "Messages stay on the clock" },
            { p: "The other device is off, asleep with Tolvia closed, or on another network. Messages go as soon as it is back, and a relay can hold them meanwhile." },
            { h: "No notifications on this desktop" },
            { p: "Tolvia receives only while it is running. Check that the desktop allows Tolvia's notifications and that Do not disturb is off." },
            { h: "Calls do not connect" },
            { p: "Both devices must be on the same network, and Tolvia needs a microphone (and a camera for video) that the desktop lets it use." },
            { h: "Still stuck?" },
            { p: "Settings › Help and about › Activity log shows connections and deliveries as they happen." }
        ]
    }
];

var questions = [
    { q: "Does Tolvia need the internet?",
      a: "No. Everything goes directly between devices on the same Wi-Fi or local network, so it works on a network with no internet at all." },
    { q: "Is there a server or an account?",
      a: "No server and nothing to sign up for. Each device makes its own identity, and the chats live on the devices." },
    { q: "Can I message someone on a different network?",
      a: "Not directly: Tolvia is for one local network. Where networks are joined (for example by a VPN that carries local traffic), Add by address can work." },
    { q: "Can others on the Wi-Fi read my messages?",
      a: "No. Messages, calls and files are end-to-end encrypted between the devices in the conversation. Others on the network can see that Tolvia is running (when you are visible), not what is sent." },
    { q: "How do I know I am talking to the right person?",
      a: "Compare the security code in their contact details with theirs, in person. Matching codes mean nobody is in between." },
    { q: "What happens if the other person is offline?",
      a: "The message waits on your device and goes when they are back. A relay on the network can hold it, so it arrives even if your device is off by then." },
    { q: "How big can files be?",
      a: "There is no set limit. Large transfers can be paused and resumed, and carry on where they stopped after a dropped connection." },
    { q: "Can I use Tolvia on a computer without installing it?",
      a: "Yes. Turn on Use from a browser on a device that has Tolvia, open its address in the computer's browser and allow it." },
    { q: "How do I move to a new phone?",
      a: "Create a backup in Settings › Storage and backup, copy the file to the new device and restore it there with the passphrase." },
    { q: "What if I lose my phone?",
      a: "Your identity lives on the device: restore a backup on a new one. Without a backup you start with a new identity, and others see a new contact." },
    { q: "Does it use much battery?",
      a: "Little while idle. Tolvia receives only while it runs: quit it, and messages wait on the senders' devices (or a relay) until it is open again." },
    { q: "Can I hide from people nearby?",
      a: "Yes. Choose Hidden in your profile: you are not listed in Nearby, but people you have already chatted with can still reach you." }
];

var privacy = [
    {
        icon: "lock",
        title: "Encrypted end to end",
        blocks: [
            { p: "Each device has its own encryption key. Messages, calls, files and shared folders are encrypted on the sending device and can be opened only on the receiving one. Nobody in between, other people on the Wi-Fi included, can read them." },
            { p: "Compare security codes with a contact in person to be sure nobody is in between. Keep your devices secure: someone who later got hold of a device's key could read traffic they had recorded from it." }
        ]
    },
    {
        icon: "visibility",
        title: "What people nearby see",
        blocks: [
            { p: "When you are visible, people on the same network see your device name, your photo and that Tolvia is running. When you are hidden, your device is not listed, though people you have already chatted with can still reach it." },
            { p: "Read receipts tell people when you have read their messages. You can turn them off, and then you get none either." }
        ]
    },
    {
        icon: "computer",
        title: "What stays on this device",
        blocks: [
            { p: "Chats, contacts, files and settings are stored only in Tolvia's own storage on this device, and Tolvia sends nothing anywhere except to the people and devices you talk to." },
            { p: "The app lock keeps Tolvia closed behind a PIN or a fingerprint and keeps message text out of notifications. Disappearing messages remove themselves from every device in the chat when their time is up." },
            { link: "App lock", to: "lock" }
        ]
    },
    {
        icon: "hub",
        title: "Relays",
        blocks: [
            { p: "A relay, your own or someone else's, can see who wrote to whom, when and how much, but never what: messages stay sealed for their recipient." },
            { link: "Relay settings", to: "relay" }
        ]
    },
    {
        icon: "language",
        title: "Browsers",
        blocks: [
            { p: "A browser that you allow can use Tolvia through this device. That link is protected by the Wi-Fi's own encryption, not by Tolvia's, so allow browsers only on networks you trust. A browser can be removed at any time." },
            { link: "Use from a browser", to: "web" }
        ]
    },
    {
        icon: "settings_backup_restore",
        title: "Backups",
        blocks: [
            { p: "Backups are encrypted with a passphrase only you know. Nobody can open one without it, and it cannot be recovered if you forget it." },
            { link: "Backup and move", to: "backup" }
        ]
    }
];
