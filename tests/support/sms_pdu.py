#!/usr/bin/python3
"""Short messages as the network hands them to the module, for the SMS tests.

  sms_pdu.py deliver NUMBER CODING DATA [UDH]
      One SMS-DELIVER PDU (service centre first) in hexadecimal, built by
      python3-gammu. CODING: 7bit or ucs2 (DATA is text), 8bit (DATA is
      hexadecimal bytes). UDH: a user-data header in hexadecimal, its
      length octet first. NUMBER: "+" for an international number.
  sms_pdu.py command TYPE IMEI KEY PLAIN
      The 160-character command text of the maker's management service:
      "VRK:" + TYPE ("B01," ...) + Base64 of the AES-128-GCM ciphertext of
      PLAIN (96 characters) and its 16-byte tag under KEY (32 hexadecimal
      digits), the additional data "VRK:" + TYPE and the IV of the IMEI's
      digits followed by its first nine, read as hexadecimal.
"""
import base64
import datetime
import sys

import gammu
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

CODINGS = {'7bit': 'Default_No_Compression', '8bit': '8bit', 'ucs2': 'Unicode_No_Compression'}
STAMP = datetime.datetime(2026, 1, 2, 3, 4, 5)


def deliver(number, coding, data, udh=None):
    sms = {
        'SMSC': {'Location': 0, 'Number': '+491710760000', 'Format': 'Text', 'Validity': 'NA', 'Name': '',
                 'DefaultNumber': ''},
        'Folder': 1, 'Location': 0, 'InboxFolder': 1, 'Memory': 'SM', 'Type': 'Deliver', 'Class': -1,
        'DateTime': STAMP, 'SMSCDateTime': STAMP, 'State': 'UnRead', 'MessageReference': 0,
        'ReplyViaSameSMSC': 0, 'RejectDuplicates': 0, 'DeliveryStatus': 0, 'Name': '',
        'Number': number, 'Coding': CODINGS[coding],
        'Text': bytes.fromhex(data) if coding == '8bit' else data,
    }
    if udh:
        sms['UDH'] = {'Type': 'UserUDH', 'Text': bytes.fromhex(udh), 'ID8bit': -1, 'ID16bit': -1,
                      'PartNumber': -1, 'AllParts': -1}
    return gammu.EncodePDU(sms, 'Deliver').hex().upper()


def command(kind, imei, key, plain):
    if len(plain) != 96 or len(kind) != 4 or len(imei) != 15:
        raise SystemExit('the plain text has 96 characters, the type 4, the IMEI 15')
    iv = bytes.fromhex(imei + imei[:9])
    sealed = AESGCM(bytes.fromhex(key)).encrypt(iv, plain.encode(), ('VRK:' + kind).encode())
    return 'VRK:' + kind + base64.b64encode(sealed).decode()


def main(argv):
    if len(argv) >= 4 and argv[0] == 'deliver':
        print(deliver(argv[1], argv[2], argv[3], argv[4] if len(argv) > 4 else None))
    elif len(argv) == 5 and argv[0] == 'command':
        print(command(*argv[1:]))
    else:
        raise SystemExit(__doc__)


if __name__ == '__main__':
    main(sys.argv[1:])
