# Builds control requests and reads control answers with the Python protobuf library, from the
# definitions in control.proto (compiled with protoc --python_out into the folder given first).
#   control_interop.py DIR requests    prints "name hex" for each request built here
#   control_interop.py DIR responses   reads "name hex" lines, prints "name: text form" for each
import sys

sys.path.insert(0, sys.argv[1])
import control_pb2  # noqa: E402
from google.protobuf import text_format  # noqa: E402


def requests():
    out = []

    def add(name, request_id, fill):
        m = control_pb2.ControlRequest()
        if request_id:
            m.request_id = request_id
        fill(m)
        out.append((name, m.SerializeToString()))

    add("listDisplays", 1, lambda m: m.list_displays.SetInParent())

    def keyframe_idr(m):
        m.request_keyframe.display_id = 3
        m.request_keyframe.keyframe = True
    add("keyframeIDR", 2, keyframe_idr)
    add("keyframe", 2**64 - 1, lambda m: setattr(m.request_keyframe, "display_id", 2**32 - 1))
    add("selectDisplay", 0, lambda m: setattr(m.select_display, "display_id", 7))

    def capabilities(m):
        m.client_capabilities.capabilities.extend(["media.delta.v1", "", "ção.v1"])
        m.client_capabilities.version.max_major = 1
        m.client_capabilities.version.max_minor = 2
    add("capabilities", 3, capabilities)

    def many_capabilities(m):
        names = ["c%02d" % i for i in range(40)]
        names[5] = "x" * 65
        names[6] = "y" * 64
        m.client_capabilities.capabilities.extend(names)
    add("manyCapabilities", 4, many_capabilities)
    add("wakeRelay", 5, lambda m: setattr(m.wake_relay, "mac", bytes([2, 0, 0, 0, 0, 1])))
    add("systemGesture", 6, lambda m: setattr(m.system_gesture, "gesture", 4))
    add("listFiles", 7, lambda m: m.list_files.SetInParent())

    def file_offer(m):
        m.file_offer.name = "relatório.pdf"
        m.file_offer.size = 1234567890123
    add("fileOffer", 8, file_offer)
    add("fileGet", 9, lambda m: setattr(m.file_get, "name", "foto.heic"))

    def clipboard(m):
        m.clipboard_set.mime = "text/plain;charset=utf-8"
        m.clipboard_set.data = "olá".encode()
        m.clipboard_set.change_id = 5
    add("clipboardSet", 10, clipboard)
    add("pairing", 11, lambda m: setattr(m.pairing.confirm, "codes_match", True))
    add("rendezvousGrant", 12, lambda m: m.rendezvous_grant.SetInParent())

    def inventory(m):
        m.tile_cache_inventory.bloom = bytes([1, 2, 3, 4, 5, 6, 7, 8])
        m.tile_cache_inventory.hash_count = 7
        m.tile_cache_inventory.entries = 3
        m.tile_cache_inventory.tile_size = 64
    add("tileCacheInventory", 13, inventory)

    def action(m):
        m.semantic_action.generation = 9
        m.semantic_action.element_id = 4
        m.semantic_action.kind = 2
    add("semanticAction", 14, action)
    for name, data in out:
        print(name, data.hex())


def responses():
    for line in sys.stdin.read().splitlines():
        name, _, data = line.partition(" ")
        m = control_pb2.ControlResponse()
        m.ParseFromString(bytes.fromhex(data))
        print(name + ": " + text_format.MessageToString(m, as_one_line=True, as_utf8=True))


{"requests": requests, "responses": responses}[sys.argv[2]]()
