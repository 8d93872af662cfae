% Two Lorvel operators on the UDP link, in Octave against the simulator (operators 130 and
% 131 at addresses of their own): a trial command for one operator reads and changes that
% operator only, and an operator that is not there is not found.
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

function s = status_of(oper)
  t = kivomex('trial', [], [], [], [], [], oper);
  s = t.status;
end

assert(isequal(kivomex('opers'), [130 131 150]));
t = kivomex('trial', 'recording', [], [], [], [], 131);
assert(any(strcmp(t.status, {'start requested', 'recording'})));
assert(eventually(@() strcmp(status_of(131), 'recording'), 3));
assert(strcmp(status_of(130), 'stopped'));
t = kivomex('trial', [], '/data/rat7/a', 5, [], [], 130);
assert(strcmp(t.filebase, '/data/rat7/a') && t.stop_time == 5);
assert(~strcmp(kivomex('trial', [], [], [], [], [], 131).filebase, '/data/rat7/a'));
assert(strcmp(kivomex('trial').status, 'stopped'));       % no operator given: the lowest id
expect_error_id(@() kivomex('trial', [], [], [], [], [], 200), 'kivomex:notFound', 'could not find operator');
assert(strcmp(status_of(131), 'recording'));
kivomex('trial', 'stopped', [], [], [], [], 131);
assert(eventually(@() strcmp(status_of(131), 'stopped'), 3));
