# Settings of this machine only.
{ ... }:
{
  imports = [ ../../modules/darwin ];

  networking.hostName = "HOSTNAME_PLACEHOLDER";
  nixpkgs.hostPlatform = "PLATFORM_PLACEHOLDER";

  system.primaryUser = "USERNAME_PLACEHOLDER";
  users.users."USERNAME_PLACEHOLDER".home = "/Users/USERNAME_PLACEHOLDER";

  home-manager.users."USERNAME_PLACEHOLDER" = {
    home.stateVersion = "24.11";
    programs.git.enable = true;
  };

  # Read the nix-darwin changelog before changing this value.
  system.stateVersion = 6;
}
