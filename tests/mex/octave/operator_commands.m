% Recording trials, operators, impedance and the implant transceiver in Octave against the
% simulator (2 front ends, the wireless front end at location 15, the packet server and a
% Lorvel operator at 192.168.42.130): first over UDP, then through the packet server.
assert(kivomex('time'));

function ok = eventually(f, seconds)
  ok = false;
  for k = 1:ceil(seconds / 0.05)
    if f()
      ok = true;
      return;
    end
    pause(0.05);
  end
end

function s = trial_status()
  t = kivomex('trial');
  s = t.status;
end

% 'trial': the descriptor read, then changed field by field; a start, pause and stop that
% the operator carries out.
t = kivomex('trial');
assert(isequal(fieldnames(t)', {'status', 'filebase', 'auto_incr', 'stop_time', 'incr_num'}));
assert(strcmp(t.status, 'stopped'));
t = kivomex('trial', [], '/data/rat7/run', 900, 1, 7);
assert(strcmp(t.filebase, '/data/rat7/run') && t.stop_time == 900 && t.auto_incr == 1 && t.incr_num == 7);
assert(strcmp(t.status, 'stopped'));
t = kivomex('trial', 'recording');
assert(any(strcmp(t.status, {'start requested', 'recording'})));
assert(eventually(@() strcmp(trial_status(), 'recording'), 3));
kivomex('trial', 'paused');
assert(eventually(@() strcmp(trial_status(), 'paused'), 3));
kivomex('trial', 'stopped');
assert(eventually(@() strcmp(trial_status(), 'stopped'), 3));
expect_error(@() kivomex('trial', 'pause'), 'status must be "recording", "stopped", or "paused"');
expect_error(@() kivomex('addoper'), 'addoper is only valid for TCP networks');

% 'impedance': channel c of module m measures 100000 + 1000 c + 10 m ohms; electrodes of
% two front ends measure nothing and raise kivolib's account of the failure.
z = kivomex('impedance', [1 2 3]);
assert(isequal(z, 100010 + 1000 * (0:2)));
assert(isequal(kivomex('impedance', 33), 100030));
expect_error(@() kivomex('impedance', [1 40]), 'kv_imp: All channels must belong to same module.');
expect_error(@() kivomex('impedance'), 'usage: kivomex(''impedance'', elec[1-512])');
% A column is the same list; an electrode the instrument lacks is refused, not measured.
assert(isequal(kivomex('impedance', [1; 2; 3]), z));
expect_error(@() kivomex('impedance', 99999), 'electrode 99999 not found');
expect_error(@() kivomex('impedance', [1 0]), 'electrode 0 not found');

% 'transceiver' on front end 16 (the wireless one); front end 1 is wired.
out = evalc('ok = kivomex(''transceiver'', 16);');
assert(ok == 1 && strncmp(out, 'Transceiver', 11));
assert(kivomex('transceiver', 'enable', 1, 1) == 0);
s = kivomex('transceiver', 'status', 16);
assert(isa(s, 'uint16') && isequal(size(s), [32 1]));
assert(s(1) == 1 && s(32) == 256 + 31);
assert(kivomex('transceiver', 'command', 16, 5, uint16([1 2])) == 1);
assert(kivomex('transceiver', 'command', 16, 6, []) == 1);
expect_error(@() kivomex('transceiver', 'status', 1), 'Unable to get transcever status');
expect_error(@() kivomex('transceiver', 'status', 17), 'front end index out of range');
expect_error(@() kivomex('transceiver', 'command', 16, 65536, []), ...
  'data format of command word incorrect in conversion');
expect_error(@() kivomex('transceiver', 'command', 16, 5, zeros(1, 33)), 'too much data supplied');
expect_error(@() kivomex('transceiver', 'command', 1, 5, []), 'command failed');

% Through the packet server: 'addoper' connects the operator; 'trial' then reaches it there.
kivomex('close');
out = evalc('ok = kivomex(''tcp'');');
assert(ok && ~isempty(strfind(out, 'using tcp mode')));
assert(isempty(kivomex('addoper')));
assert(isequal(kivomex('addoper', 130), 130));
expect_error(@() kivomex('addoper', 131), 'failed to find operator');
t = kivomex('trial');
assert(strcmp(t.status, 'stopped') && strcmp(t.filebase, '/data/rat7/run'));
z = kivomex('impedance', 2);
assert(isequal(z, 101010));
