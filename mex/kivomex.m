%KIVOMEX  Connects MATLAB and Octave to the Tavu instrument and the Lorvel operators.
%
%   ok = kivomex()                 opens the connection (first call) and returns whether
%                                  the instrument's configuration is complete
%   kivomex(cmdstr [, args])       runs a command; the first call of a session only opens
%                                  the connection and returns the same flag
%
%   Commands (type a command string without arguments for its usage):
%     'time'         latest TAVU time
%     'elec'         electrode numbers by type of headstage
%     'spike'        recent spike counts, times and waveforms ('stimdata': stimulation)
%     'spike-thresh' set and read spike thresholds
%     'cont'         continuous data ('cont-adc': in ADC units)
%     'digin'        digital inputs
%     'digout'       digital outputs
%     'signal'       enable or disable signals
%     'filter'       modify and read filter settings
%     'stim'         stimulation strings, enables, resolution, calibration
%     'stimseq'      stimulation sequences
%     'fastsettle'   fast settle on front ends
%     'adc2phys'     the electrode's ADC resolution
%     'lowcorner'    the electrode's hardware filter low corner
%     'trial'        file save on Lorvel operators
%     'addoper'      operators on a TCP connection
%     'impedance'    impedance measurement
%     'transceiver'  commands to the Zedor transceiver
%     'priority'     priority of the network receive thread
%     'opers'        Lorvel operators on the network
%     'link'         link health: connected, age of the newest packet, losses
%     'help'         list of commands
%     'close'        closes the connection and deletes the cached data
%
%   Start-up options, given with the first call (or the first call after 'close'):
%     'tcp'               connect through the packet server instead of UDP
%     'addr', ADDRESS     UDP: send configuration packets to ADDRESS instead of the
%                         broadcast address 192.168.42.255; TCP: the packet server
%     'no-warning'        no warnings about lost spike packets
%     'stale', MS         data commands raise kivomex:stale when the newest packet is
%                         older than MS milliseconds (a number or a text; off by default)
%
%   Example, on a desk with the simulator (docs/desk.md; at the instrument leave out
%   'addr', '127.0.0.1'):
%     kivomex('addr', '127.0.0.1');           % connect; true when the instrument answered
%                                             % (a second kivomex() retries a failed start)
%     t = kivomex('time');                    % instrument clock, 30 kHz ticks
%     [x, t0] = kivomex('cont', 1:32, 100, 'raw');
%     y = kivomex('cont', 1:32, 100, 'raw', t0);          % the 100 ms after t0
%     t1 = mod(double(t0) - 3000, 2^32);                  % 100 ms earlier, wrapping as
%                                                         % the instrument clock does
%     kivomex('close');
%
%   Build: see mex/README.md (Octave: addpath('build/default/mex')).
