# Converts a 24/32-bit TrueColor xwd dump (xwd -root) to an RGB PNG, standard library only.
import struct
import sys
import zlib

data = open(sys.argv[1], 'rb').read()
h = struct.unpack('>25I', data[:100])
header_size, width, height = h[0], h[4], h[5]
byte_order, bits_per_pixel, bytes_per_line, ncolors = h[7], h[11], h[12], h[19]
step = bits_per_pixel // 8
if step not in (3, 4) or bytes_per_line < width * step or h[14:17] != (0xff0000, 0xff00, 0xff):
    sys.exit('xwd2png: only 24- or 32-bit pixels with 8-bit red, green and blue masks')
start = header_size + ncolors * 12
rows = []
for y in range(height):
    line = data[start + y * bytes_per_line:start + y * bytes_per_line + width * step]
    rgb = bytearray(width * 3)
    if byte_order == 0:  # least significant byte first: blue, green, red (, unused)
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::step], line[1::step], line[0::step]
    else:
        rgb[0::3], rgb[1::3], rgb[2::3] = line[step - 3::step], line[step - 2::step], line[step - 1::step]
    rows.append(b'\0' + bytes(rgb))


def chunk(kind, body):
    return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)


with open(sys.argv[2], 'wb') as f:
    f.write(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b''))
