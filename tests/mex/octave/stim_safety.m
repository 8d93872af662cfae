% Stimulation is never left on by a connection that ends, in Octave against the simulator
% (2 front ends at a tenth of real time, control port 7000), over UDP or (stim_safety_tcp)
% through the packet server. Each row runs a 300 ms train and ends the connection one way;
% then a fresh connection of another process reads the instrument's enable: 0, or, where the
% network kept the switch-off from arriving, the plug-in warned with kivomex:stimulationNotOff.
1;
function v = instrument_enable(reader)
  % Reads the enable in a process of its own and switches it off when on (the next row
  % starts from off).
  [status, out] = system([reader ' --off']);
  assert(status == 0, 'the reader could not connect');
  v = str2double(strtrim(out));
end

function start_link(tcp)
  if tcp
    assert(kivomex('tcp'));
  else
    assert(kivomex());
  end
end

function w = warned_not_off()
  [~, id] = lastwarn();
  w = strcmp(id, 'kivomex:stimulationNotOff');
end

if ~exist('link', 'var')
  link = 'udp';
end
tcp = strcmp(link, 'tcp');
reader = getenv('KIVO_STIM_READER');
if tcp
  reader = [reader ' --tcp'];
end
sim = @(command) system(sprintf('bash -c ''echo %s > /dev/udp/127.0.0.1/7000''', command));
train = 'Elect=1;TL=300;Freq=20;Dur=0.2;Amp=10;TD=0';
plugin = fileparts(which('kivomex'));
startup = 'kivomex();';
if tcp
  startup = 'kivomex(''tcp'');';
end

assert(instrument_enable(reader) == 0);
rows = {'timer', 'manual off', 'close', 'clear kivomex', 'exit of Octave', 'lost link'};
for k = 1:numel(rows)
  row = rows{k};
  lastwarn('');
  warned = false;
  switch row
    case 'timer'
      start_link(tcp);
      kivomex('stim', train);
      assert(kivomex('stim', 'enable') == 1);
      pause(1);
      assert(kivomex('stim', 'enable') == 0);
      kivomex('close');
    case 'manual off'
      start_link(tcp);
      kivomex('stim', train);
      kivomex('stim', 'enable', 0);
      assert(kivomex('stim', 'enable') == 0);
      kivomex('close');
    case 'close'
      start_link(tcp);
      kivomex('stim', train);
      kivomex('close');
    case 'clear kivomex'
      start_link(tcp);
      kivomex('stim', train);
      clear kivomex;
    case 'exit of Octave'
      script = [tempname() '.m'];
      fid = fopen(script, 'w');
      fprintf(fid, 'addpath(''%s''); %s kivomex(''stim'', ''%s''); exit(0);\n', plugin, startup, train);
      fclose(fid);
      status = system(sprintf('octave-cli --norc --no-history %s >/dev/null 2>&1', script));
      delete(script);
      assert(status == 0, 'Octave did not exit 0');
    case 'lost link'
      % UDP: the instrument goes silent (it hears but never answers); TCP: the packet server
      % resets the connection. Either way no switch-off can be confirmed: said aloud.
      start_link(tcp);
      kivomex('stim', train);
      if tcp
        sim('tcp-reset');
        pause(0.5);
      else
        sim('silent on');
        pause(0.4 + 2.4);
      end
      try
        kivomex('time');
      catch err
        assert(any(strcmp(err.identifier, {'kivomex:linkLost', 'kivomex:stimulationNotOff'})), err.identifier);
      end
      warned = warned_not_off();
      lastwarn('');
      kivomex('close');
      warned = warned || warned_not_off();
      if ~tcp
        sim('silent off');
        pause(0.3);
      end
      assert(warned, 'no kivomex:stimulationNotOff warning when the switch-off could not be confirmed');
  end
  v = instrument_enable(reader);
  assert(v == 0 || warned, sprintf('%s: the instrument''s enable reads %d after the connection ended', row, v));
  printf('%s over %s: enable %d, warned %d\n', row, link, v, warned);
end
