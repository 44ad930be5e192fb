-- Wireshark dissector for the Quorvane rendezvous protocol (quorvane-server).
--
-- Every datagram is one message: a 6-byte header ("QVNR", type, version 1)
-- and the message's fields, integers little-endian, strings as a length byte
-- and that many bytes, endpoints as an IPv4 address (uint32) and a port
-- (uint16). Registered on UDP port 47200 (see the preference) and, by the
-- magic, heuristically on any other UDP port.
--
-- Use:  tshark -X lua_script:quorvane.lua -r capture.pcap
--       tshark -X lua_script:quorvane.lua -d udp.port==40000,quorvane ...
-- or copy this file into the personal Lua plugins folder of Wireshark.
--
-- Only a datagram that the server itself would reject as broken (a field cut
-- short, an endpoint list of more than 4 entries, a status text longer than
-- the datagram, a bad magic or an unknown type) gets an expert error. Texts
-- longer than the server keeps, counts larger than the bytes present where
-- the protocol allows it, and trailing bytes are shown but are not errors.

local quorvane = Proto("quorvane", "Quorvane Rendezvous Protocol")

local DEFAULT_PORT = 47200
local HEADER_SIZE = 6
local MAGIC = "QVNR"
local MAX_ENDPOINTS = 4
local ROOM_TEXT_CAP = 40
local JOIN_CODE_CAP = 16
local MAX_HOUSES = 8

local message_names = {
    [1] = "HostRoom",
    [2] = "RoomState",
    [3] = "JoinRoom",
    [4] = "JoinReply",
    [5] = "LeaveRoom",
    [6] = "ListRooms",
    [7] = "RoomList",
    [8] = "RelaySend",
    [9] = "RelayDeliver",
    [10] = "Unassigned",
    [11] = "StatusRequest",
    [12] = "StatusReply",
}

local reply_codes = {
    [0] = "ok",
    [1] = "room_not_found",
    [2] = "wrong_password",
    [3] = "room_full",
    [4] = "room_closed",
    [5] = "version_mismatch",
    [6] = "too_many_attempts",
    [7] = "server_full",
    [8] = "address_limit",
}

local game_modes = {
    [0] = "versus",
    [1] = "coop skirmish",
    [2] = "coop campaign",
}

local houses = {
    [0] = "valmyre",
    [1] = "drossek",
    [2] = "ilvari",
}

-- ---- fields ----------------------------------------------------------------

local f = {}
local fields = {}
local function field(key, proto_field)
    f[key] = proto_field
    fields[#fields + 1] = proto_field
end

-- Header.
field("magic", ProtoField.string("quorvane.magic", "Magic"))
field("type", ProtoField.uint8("quorvane.type", "Message type", base.DEC, message_names))
field("version", ProtoField.uint8("quorvane.version", "Protocol version", base.DEC))

-- Numbers shared by several messages.
field("session", ProtoField.uint64("quorvane.session", "Session", base.HEX))
field("game_version", ProtoField.uint32("quorvane.game_version", "Game version", base.HEX))
field("flags", ProtoField.uint8("quorvane.flags", "Room flags", base.HEX))
field("flag_public", ProtoField.bool("quorvane.flags.public", "Public (listed)", 8, nil, 0x01))
field("flag_password", ProtoField.bool("quorvane.flags.has_password", "Has password", 8, nil, 0x02))
field("flag_open", ProtoField.bool("quorvane.flags.open", "Open (lobby, joinable)", 8, nil, 0x04))
field("flag_other", ProtoField.uint8("quorvane.flags.other", "Other bits (no meaning)", base.HEX, nil, 0xF8))
field("password_hash", ProtoField.uint64("quorvane.password_hash", "Password hash", base.HEX))
field("mode", ProtoField.uint8("quorvane.mode", "Game mode", base.DEC, game_modes))
field("player_count", ProtoField.uint8("quorvane.player_count", "Player count", base.DEC))
field("max_players", ProtoField.uint8("quorvane.max_players", "Max players", base.DEC))
field("status", ProtoField.uint8("quorvane.status", "Status", base.DEC, reply_codes))
field("result", ProtoField.uint8("quorvane.result", "Result", base.DEC, reply_codes))
field("room_id", ProtoField.uint64("quorvane.room_id", "Room id", base.HEX))
field("slot", ProtoField.uint8("quorvane.slot", "Slot", base.DEC))
field("host_slot", ProtoField.uint8("quorvane.host_slot", "Host slot", base.DEC))
field("to_slot", ProtoField.uint8("quorvane.to_slot", "To slot", base.DEC))
field("from_slot", ProtoField.uint8("quorvane.from_slot", "From slot", base.DEC))
field("reserved", ProtoField.uint32("quorvane.reserved", "Reserved", base.HEX))
field("start", ProtoField.uint16("quorvane.start", "Start position", base.DEC))
field("total_rooms", ProtoField.uint16("quorvane.total_rooms", "Total rooms", base.DEC))
field("room_count", ProtoField.uint8("quorvane.room_count", "Rooms on this page", base.DEC))
field("member_count", ProtoField.uint8("quorvane.member_count", "Member count", base.DEC))
field("payload", ProtoField.bytes("quorvane.payload", "Payload"))
field("payload_length", ProtoField.uint32("quorvane.payload_length", "Payload length", base.DEC))
field("status_length", ProtoField.uint16("quorvane.status_length", "Status text length", base.DEC))
field("status_text", ProtoField.string("quorvane.status_text", "Status text"))
field("status_line", ProtoField.string("quorvane.status_line", "Line"))
field("trailing", ProtoField.bytes("quorvane.trailing", "Trailing bytes (ignored)"))
field("unassigned_body", ProtoField.bytes("quorvane.unassigned_body", "Body of an unassigned message"))

-- Strings: the text and, under it, its length byte.
local string_names = {
    region = "Region",
    room_code = "Room code",
    title = "Title",
    map = "Map",
    details = "Details",
    join_code = "Join code",
}
for key, label in pairs(string_names) do
    field(key, ProtoField.string("quorvane." .. key, label, base.UNICODE))
    field(key .. "_length", ProtoField.uint8("quorvane." .. key .. ".length", label .. " length", base.DEC))
end

-- Endpoints: a role item holding the address and the port.
field("endpoint_ip", ProtoField.ipv4("quorvane.endpoint.ip", "Address"))
field("endpoint_port", ProtoField.uint16("quorvane.endpoint.port", "Port", base.DEC))
field("host_endpoint", ProtoField.none("quorvane.host_endpoint", "Host endpoint"))
field("your_endpoint", ProtoField.none("quorvane.your_endpoint", "Your endpoint"))
field("member_endpoint", ProtoField.none("quorvane.member.endpoint", "Member endpoint"))
field("private_endpoint", ProtoField.none("quorvane.private_endpoint", "Private endpoint"))
-- Endpoint lists.
field("private_endpoints", ProtoField.none("quorvane.private_endpoints", "Private endpoints"))
field("host_private_endpoints", ProtoField.none("quorvane.host_private_endpoints", "Host private endpoints"))
field("endpoint_count", ProtoField.uint8("quorvane.endpoint_count", "Endpoint count", base.DEC))
-- Members and room list entries.
field("member", ProtoField.none("quorvane.member", "Member"))
field("member_slot", ProtoField.uint8("quorvane.member.slot", "Slot", base.DEC))
field("room", ProtoField.none("quorvane.room", "Room"))
-- HostRoom's optional house list.
field("houses", ProtoField.none("quorvane.houses", "Player houses"))
field("house_count", ProtoField.uint8("quorvane.houses.count", "House count", base.DEC))
field("house", ProtoField.uint8("quorvane.house", "House", base.DEC, houses))

quorvane.fields = fields

local ef_malformed = ProtoExpert.new("quorvane.malformed", "Malformed Quorvane datagram",
    expert.group.MALFORMED, expert.severity.ERROR)
quorvane.experts = { ef_malformed }

quorvane.prefs.port = Pref.uint("UDP port", DEFAULT_PORT, "UDP port of quorvane-server")

-- ---- reading ---------------------------------------------------------------

-- Raised (as a table) when a field runs past the end of the datagram or breaks
-- a rule of the wire format; the dissection of the message stops there.
local Malformed = {}
local function malformed(reason)
    error(setmetatable({ reason = reason }, Malformed), 0)
end

-- A cursor over one datagram.
local Reader = {}
Reader.__index = Reader

local function new_reader(tvb)
    return setmetatable({ tvb = tvb, pos = 0, len = tvb:len() }, Reader)
end

function Reader:remaining()
    return self.len - self.pos
end

function Reader:take(n, what)
    if self:remaining() < n then
        malformed(what .. " cut short (" .. n .. " bytes needed, " .. self:remaining() .. " left)")
    end
    local range = self.tvb(self.pos, n)
    self.pos = self.pos + n
    return range
end

-- An empty range at the cursor (for an empty string or payload).
function Reader:empty()
    return self.tvb(self.pos, 0)
end

-- The range that a compound item starts with (grown with set_len later).
function Reader:here()
    return self.tvb(self.pos, math.min(1, self:remaining()))
end

-- Adds a little-endian number field and returns its value (UInt64 for 8 bytes).
function Reader:number(tree, key, width, label)
    local range = self:take(width, label)
    tree:add_le(f[key], range)
    if width == 8 then
        return range:le_uint64()
    end
    return range:le_uint()
end

-- A string: its text (with the length byte as a child); returns the text.
function Reader:string(tree, key, label, cap)
    local length_range = self:take(1, label .. " length")
    local n = length_range:uint()
    local text_range
    if n == 0 then
        text_range = self:empty()
    elseif self:remaining() < n then
        tree:add(f[key .. "_length"], length_range)
        self:take(n, label) -- raises
    else
        text_range = self:take(n, label)
    end
    local text = n == 0 and "" or text_range:string(ENC_UTF_8)
    local start = length_range:offset()
    local item = tree:add(f[key], self.tvb(start, 1 + n), text)
    item:add(f[key .. "_length"], length_range)
    if cap and n > cap then
        item:append_text(" (" .. n .. " bytes; the server keeps the first " .. cap .. ")")
    end
    return text
end

local function ipv4_text(range)
    local v = range:le_uint()
    return string.format("%d.%d.%d.%d", math.floor(v / 16777216) % 256, math.floor(v / 65536) % 256,
        math.floor(v / 256) % 256, v % 256)
end

-- An endpoint under a role item; returns "a.b.c.d:port".
function Reader:endpoint(tree, key, label)
    local range = self:take(6, label)
    local ip = range(0, 4)
    local port = range(4, 2)
    local text = ipv4_text(ip) .. ":" .. port:le_uint()
    local item = tree:add(f[key], range)
    item:set_text(label .. ": " .. text)
    item:add_le(f.endpoint_ip, ip)
    item:add_le(f.endpoint_port, port)
    return text
end

-- An endpoint list: a count (0 to 4), then that many endpoints.
function Reader:endpoint_list(tree, key, label)
    local start = self.pos
    local count_range = self:take(1, label .. " count")
    local count = count_range:uint()
    local item = tree:add(f[key], self.tvb(start, 1))
    item:add(f.endpoint_count, count_range)
    if count > MAX_ENDPOINTS then
        item:set_text(label .. ": " .. count .. " entries")
        malformed(label .. ": " .. count .. " endpoints, at most " .. MAX_ENDPOINTS .. " allowed")
    end
    local texts = {}
    for i = 1, count do
        texts[i] = self:endpoint(item, "private_endpoint", "Endpoint " .. i)
        item:set_len(self.pos - start)
    end
    item:set_text(label .. " (" .. count .. "): " .. (count == 0 and "none" or table.concat(texts, ", ")))
    return count
end

function Reader:flags(tree)
    local range = self:take(1, "flags")
    local item = tree:add(f.flags, range)
    item:add(f.flag_public, range)
    item:add(f.flag_password, range)
    item:add(f.flag_open, range)
    item:add(f.flag_other, range)
    local v = range:uint()
    local names = {}
    if v % 2 == 1 then names[#names + 1] = "public" end
    if math.floor(v / 2) % 2 == 1 then names[#names + 1] = "password" end
    if math.floor(v / 4) % 2 == 1 then names[#names + 1] = "open" end
    item:append_text(" (" .. (#names == 0 and "none" or table.concat(names, ", ")) .. ")")
    return v
end

-- One member entry: slot, public endpoint, private endpoints.
function Reader:member(tree, index)
    local start = self.pos
    local item = tree:add(f.member, self:here())
    local slot = self:number(item, "member_slot", 1, "member slot")
    local ep = self:endpoint(item, "member_endpoint", "Public endpoint")
    item:set_len(self.pos - start)
    local count = self:endpoint_list(item, "private_endpoints", "Private endpoints")
    item:set_len(self.pos - start)
    item:set_text("Member " .. index .. ": slot " .. slot .. " at " .. ep .. ", " .. count .. " private")
end

function Reader:members(tree)
    local count = self:number(tree, "member_count", 1, "member count")
    for i = 1, count do
        self:member(tree, i)
    end
    return count
end

function Reader:trailing(tree)
    if self:remaining() > 0 then
        tree:add(f.trailing, self:take(self:remaining(), "trailing bytes"))
    end
end

-- ---- messages --------------------------------------------------------------
-- Each takes (reader, tree) and returns the text for the Info column.

local function session_text(v)
    return "0x" .. v:tohex()
end

local messages = {}

messages[1] = function(r, tree) -- HostRoom
    local session = r:number(tree, "session", 8, "session")
    r:number(tree, "game_version", 4, "game version")
    r:flags(tree)
    r:number(tree, "password_hash", 8, "password hash")
    local mode = r:number(tree, "mode", 1, "mode")
    local players = r:number(tree, "player_count", 1, "player count")
    local max = r:number(tree, "max_players", 1, "max players")
    local title = r:string(tree, "title", "Title", ROOM_TEXT_CAP)
    local map = r:string(tree, "map", "Map", ROOM_TEXT_CAP)
    r:string(tree, "details", "Details", ROOM_TEXT_CAP)
    r:endpoint_list(tree, "private_endpoints", "Private endpoints")
    -- Optional: a count and up to 8 house bytes, as many as are present.
    if r:remaining() > 0 then
        local start = r.pos
        local count_range = r:take(1, "house count")
        local count = count_range:uint()
        local item = tree:add(f.houses, r.tvb(start, 1))
        item:add(f.house_count, count_range)
        local wanted = math.min(count, MAX_HOUSES)
        local names = {}
        while #names < wanted and r:remaining() > 0 do
            local range = r:take(1, "house")
            item:add(f.house, range)
            names[#names + 1] = houses[range:uint()] or "other"
        end
        item:set_len(r.pos - start)
        local note = ""
        if count > #names then
            note = " (count " .. count .. ", " .. #names .. " read)"
        end
        item:set_text("Player houses (" .. #names .. "): " .. (#names == 0 and "none" or table.concat(names, ", ")) .. note)
        r:trailing(tree)
    end
    return string.format("session=%s %s \"%s\" on %s, %d/%d", session_text(session),
        game_modes[mode] or ("mode " .. mode), title, map, players, max)
end

messages[2] = function(r, tree) -- RoomState
    local status = r:number(tree, "status", 1, "status")
    local region = r:string(tree, "region", "Region")
    local code = r:string(tree, "room_code", "Room code")
    r:number(tree, "room_id", 8, "room id")
    local host = r:endpoint(tree, "host_endpoint", "Host endpoint")
    local count = r:members(tree)
    r:trailing(tree)
    local where = region ~= "" and (region .. "-" .. code) or code
    if status ~= 0 then
        return (reply_codes[status] or ("status " .. status))
    end
    return string.format("ok room %s, host %s, %d other member%s", where, host, count, count == 1 and "" or "s")
end

messages[3] = function(r, tree) -- JoinRoom
    local session = r:number(tree, "session", 8, "session")
    r:number(tree, "game_version", 4, "game version")
    local code = r:string(tree, "join_code", "Join code", JOIN_CODE_CAP)
    r:number(tree, "password_hash", 8, "password hash")
    r:endpoint_list(tree, "private_endpoints", "Private endpoints")
    r:trailing(tree)
    return string.format("session=%s code \"%s\"", session_text(session), code)
end

messages[4] = function(r, tree) -- JoinReply
    local result = r:number(tree, "result", 1, "result")
    r:string(tree, "region", "Region")
    local code = r:string(tree, "room_code", "Room code")
    local slot = r:number(tree, "slot", 1, "slot")
    r:number(tree, "room_id", 8, "room id")
    local yours = r:endpoint(tree, "your_endpoint", "Your endpoint")
    r:number(tree, "host_slot", 1, "host slot")
    local host = r:endpoint(tree, "host_endpoint", "Host endpoint")
    r:endpoint_list(tree, "host_private_endpoints", "Host private endpoints")
    local count = r:members(tree)
    r:trailing(tree)
    local name = reply_codes[result] or ("result " .. result)
    if result ~= 0 then
        return string.format("%s room \"%s\"", name, code)
    end
    return string.format("ok room %s slot %d, you are %s, host %s, %d other member%s", code, slot, yours, host,
        count, count == 1 and "" or "s")
end

messages[5] = function(r, tree) -- LeaveRoom
    local session = r:number(tree, "session", 8, "session")
    r:trailing(tree)
    return "session=" .. session_text(session)
end

messages[6] = function(r, tree) -- ListRooms
    r:number(tree, "reserved", 4, "reserved")
    local start = r:number(tree, "start", 2, "start")
    r:trailing(tree)
    return "from position " .. start
end

messages[7] = function(r, tree) -- RoomList
    r:string(tree, "region", "Region")
    local total = r:number(tree, "total_rooms", 2, "total rooms")
    local start = r:number(tree, "start", 2, "start")
    local count = r:number(tree, "room_count", 1, "room count")
    local codes = {}
    for i = 1, count do
        local from = r.pos
        local item = tree:add(f.room, r:here())
        local code = r:string(item, "room_code", "Room code")
        local title = r:string(item, "title", "Title")
        r:string(item, "map", "Map")
        r:string(item, "details", "Details")
        item:set_len(r.pos - from)
        local mode = r:number(item, "mode", 1, "mode")
        local players = r:number(item, "player_count", 1, "player count")
        local max = r:number(item, "max_players", 1, "max players")
        item:set_len(r.pos - from)
        r:flags(item)
        r:number(item, "game_version", 4, "game version")
        item:set_len(r.pos - from)
        item:set_text(string.format("Room %d: %s \"%s\", %s, %d/%d", i, code, title,
            game_modes[mode] or ("mode " .. mode), players, max))
        codes[#codes + 1] = code
    end
    r:trailing(tree)
    return string.format("%d of %d from %d%s", count, total, start,
        count > 0 and (": " .. table.concat(codes, " ")) or "")
end

messages[8] = function(r, tree) -- RelaySend
    local session = r:number(tree, "session", 8, "session")
    local to = r:number(tree, "to_slot", 1, "to slot")
    local n = r:remaining()
    local range = n > 0 and r:take(n, "payload") or r:empty()
    tree:add(f.payload, range):append_text(" (" .. n .. " bytes)")
    tree:add(f.payload_length, range, n):set_generated()
    return string.format("session=%s to slot %d, %d bytes", session_text(session), to, n)
end

messages[9] = function(r, tree) -- RelayDeliver
    local from = r:number(tree, "from_slot", 1, "from slot")
    local n = r:remaining()
    local range = n > 0 and r:take(n, "payload") or r:empty()
    tree:add(f.payload, range):append_text(" (" .. n .. " bytes)")
    tree:add(f.payload_length, range, n):set_generated()
    return string.format("from slot %d, %d bytes", from, n)
end

messages[10] = function(r, tree) -- no message has this number; the server ignores it
    if r:remaining() > 0 then
        tree:add(f.unassigned_body, r:take(r:remaining(), "body"))
    end
    return "no message has this type; the server ignores it"
end

messages[11] = function(r, tree) -- StatusRequest: the header alone
    r:trailing(tree)
    return ""
end

messages[12] = function(r, tree) -- StatusReply
    local length_range = r:take(2, "status text length")
    local n = length_range:le_uint()
    tree:add_le(f.status_length, length_range)
    if r:remaining() < n then
        malformed("status text of " .. n .. " bytes announced, " .. r:remaining() .. " present")
    end
    local text_range = n > 0 and r:take(n, "status text") or r:empty()
    local text = n > 0 and text_range:string(ENC_UTF_8) or ""
    local item = tree:add(f.status_text, text_range, text)
    item:set_text("Status text (" .. n .. " bytes)")
    local offset = 0
    local lines = 0
    local first = nil
    while offset < n do
        local nl = text:find("\n", offset + 1, true)
        local stop = nl or n
        local line = text:sub(offset + 1, nl and (nl - 1) or n)
        item:add(f.status_line, text_range(offset, stop - offset), line)
        lines = lines + 1
        first = first or line
        offset = stop
    end
    r:trailing(tree)
    return string.format("%d lines%s", lines, first and (": " .. first) or "")
end

-- ---- the dissector ---------------------------------------------------------

local function dissect(tvb, pinfo, root)
    pinfo.cols.protocol = "QUORVANE"
    local tree = root:add(quorvane, tvb())
    local r = new_reader(tvb)
    local info
    local ok, err = pcall(function()
        local magic = r:take(4, "magic")
        tree:add(f.magic, magic)
        if magic:string() ~= MAGIC then
            malformed("bad magic (not QVNR)")
        end
        local type_range = r:take(1, "type")
        local mtype = type_range:uint()
        tree:add(f.type, type_range)
        local version_range = r:take(1, "version")
        local version = version_range:uint()
        tree:add(f.version, version_range)
        local name = message_names[mtype]
        if not name then
            malformed("message type " .. mtype .. " does not exist")
        end
        if version ~= 1 then
            malformed("protocol version " .. version .. " (only 1 exists)")
        end
        tree:append_text(", " .. name)
        info = name
        local detail = messages[mtype](r, tree)
        if detail and detail ~= "" then
            info = name .. " " .. detail
        end
    end)
    if not ok then
        if getmetatable(err) ~= Malformed then
            error(err, 0)
        end
        tree:add_proto_expert_info(ef_malformed, "Malformed Quorvane datagram: " .. err.reason)
        info = (info or "Datagram") .. " [malformed: " .. err.reason .. "]"
    end
    pinfo.cols.info = info
    return tvb:len()
end

function quorvane.dissector(tvb, pinfo, root)
    return dissect(tvb, pinfo, root)
end

-- Heuristic: the magic, version 1 and a known type at the start of the datagram.
local function heuristic(tvb, pinfo, root)
    if tvb:len() < HEADER_SIZE or tvb(0, 4):string() ~= MAGIC then
        return false
    end
    local mtype = tvb(4, 1):uint()
    if tvb(5, 1):uint() ~= 1 or not message_names[mtype] then
        return false
    end
    dissect(tvb, pinfo, root)
    return true
end

local registered_port = nil
local function register_port()
    local udp = DissectorTable.get("udp.port")
    if registered_port then
        udp:remove(registered_port, quorvane)
    end
    registered_port = quorvane.prefs.port
    udp:add(registered_port, quorvane)
end

function quorvane.prefs_changed()
    if registered_port ~= quorvane.prefs.port then
        register_port()
    end
end

register_port()
quorvane:register_heuristic("udp", heuristic)
