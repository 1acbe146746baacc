#!/usr/bin/env python3
"""A stand-in for the agents sidecar: listens on a Unix socket and answers stream frames.

fake_sidecar.py PATH MODE

Every answer is one frame on channel 6 with flag 1 whose payload is "<connection>:<length>:"
followed by the 16 header bytes received and the first 64 bytes of the payload received.
Connections are numbered from 1; when one ends, the file PATH.closed<number> appears. On its first connection MODE decides what happens; later
connections always answer that way:
  echo      answer every frame
  split     answer the first frame with two answers in one write plus the first half of a third,
            and send the other half when the second frame arrives
  garbage   answer the first frame with one answer, then send bytes that are no frame until the
            peer goes
  oversize  answer the first frame with a header that announces 1 MiB + 1 bytes
  once      answer the first frame, then close and end the whole program
  stall     read nothing until the file PATH.go exists, then answer every frame
"""
import os
import socket
import struct
import sys
import threading
import time

path, mode = sys.argv[1], sys.argv[2]


def frame(payload):
    return b"VX" + struct.pack(">BBHHII", 1, 6, 1, 0, 0, len(payload)) + payload


def answer(number, header, payload):
    return frame(b"%d:%d:" % (number, len(payload)) + header + payload[:64])


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    header = read_exact(conn, 16)
    if header is None:
        return None, None
    length = struct.unpack(">I", header[12:16])[0]
    payload = read_exact(conn, length)
    if payload is None:
        return None, None
    return header, payload


def serve(conn, number):
    how = mode if number == 1 else "echo"
    try:
        if how == "stall":
            while not os.path.exists(path + ".go"):
                time.sleep(0.01)
        header, payload = read_frame(conn)
        if header is None:
            return
        if how == "split":
            third = answer(number, header, payload + b"#3")
            half = len(third) // 2
            conn.sendall(answer(number, header, payload + b"#1") +
                         answer(number, header, payload + b"#2") + third[:half])
            if read_frame(conn)[0] is None:
                return
            conn.sendall(third[half:])
        elif how == "garbage":
            conn.sendall(answer(number, header, payload))
            junk = b"garbage!" * 8192
            while True:
                conn.sendall(junk)
        elif how == "oversize":
            conn.sendall(b"VX" + struct.pack(">BBHHII", 1, 6, 1, 0, 0, 1048577))
            while conn.recv(65536):
                pass
            return
        elif how == "once":
            conn.sendall(answer(number, header, payload))
            conn.close()
            os._exit(0)
        else:
            conn.sendall(answer(number, header, payload))
        while True:
            header, payload = read_frame(conn)
            if header is None:
                return
            conn.sendall(answer(number, header, payload))
    except OSError:
        pass
    finally:
        conn.close()
        # Tells the test that this connection is over.
        open("%s.closed%d" % (path, number), "w").close()


listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
# Bound and listening under another name first, so the path never refuses a connection.
listener.bind(path + ".new")
listener.listen(8)
os.rename(path + ".new", path)
number = 0
while True:
    conn, _ = listener.accept()
    number += 1
    threading.Thread(target=serve, args=(conn, number), daemon=True).start()
