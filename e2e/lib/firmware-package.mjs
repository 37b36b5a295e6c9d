// Update packages for the firmware flows: a zip archive of stored entries holding the manifest, the
// init packet and the image, as the update file check reads them.
import { crc32 } from 'node:zlib';

/** A zip archive of stored entries: [name, bytes] pairs. */
export function zip(entries) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const [name, data] of entries) {
    const fileName = Buffer.from(name);
    const fields = (h, at) => {
      h.writeUInt16LE(0, at); // method: stored
      h.writeUInt32LE(0, at + 2); // time and date
      h.writeUInt32LE(crc32(data), at + 6);
      h.writeUInt32LE(data.length, at + 10);
      h.writeUInt32LE(data.length, at + 14);
      h.writeUInt16LE(fileName.length, at + 18);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    fields(local, 8);
    locals.push(local, fileName, data);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(20, 4);
    entry.writeUInt16LE(20, 6);
    fields(entry, 10);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, fileName);
    offset += local.length + fileName.length + data.length;
  }
  const directory = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** An update package with a 16-byte init packet and an image of `size` bytes. */
export function updatePackage(size) {
  const manifest = '{"manifest":{"application":{"dat_file":"app.dat","bin_file":"app.bin"}}}';
  const init = Buffer.from([...Array(16).keys()]);
  const image = Buffer.alloc(size);
  for (let i = 0; i < size; i++) image[i] = i & 0xff;
  return zip([
    ['manifest.json', Buffer.from(manifest)],
    ['app.dat', init],
    ['app.bin', image],
  ]);
}
